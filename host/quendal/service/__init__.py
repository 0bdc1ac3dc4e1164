"""`quendal serve`: the core that holds the PLC (core, journal, inputs), the
parts beside it (settings, start and stop, real-time, the retain save watch)
and one subpackage per protocol front-end: modbus/, http/, mqtt/.  Front-ends
reach the PLC only through the core; docs/architecture.md draws the rooms."""
