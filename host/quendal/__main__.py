"""python3 -m quendal: the command line."""
import sys

from .cli import main

sys.exit(main())
