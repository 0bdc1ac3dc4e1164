"""Which Modbus clients may write: the networks of `[modbus] write_from`
(loopback only unless said).  A client from any other address is served its
reads; its writes (functions 5, 6, 15, 16) get exception 1, illegal function,
as if the map had nothing writable.  Modbus has no authentication: this is
a check of the client's source address, no stronger than the network's
guarantee of it."""

import ipaddress

from ...errors import QuendalError

WRITE_FUNCTIONS = frozenset((5, 6, 15, 16))
DEFAULT_WRITE_FROM = ("127.0.0.0/8", "::1/128")


def peer_address(peer):
    """The client's IP address of a peername, an IPv4 one for an IPv4-mapped
    IPv6 address (a dual-stack listener's IPv4 clients); None if it is none."""
    host = peer[0] if isinstance(peer, tuple) and peer else peer
    try:
        ip = ipaddress.ip_address(str(host).split("%", 1)[0])
    except ValueError:
        return None
    if ip.version == 6 and ip.ipv4_mapped is not None:
        return ip.ipv4_mapped
    return ip


def parse_networks(texts, where):
    """The networks of a write_from list; QuendalError naming the entry."""
    nets = []
    for text in texts:
        try:
            nets.append(ipaddress.ip_network(text.strip()))
            continue
        except ValueError:
            pass
        try:
            wide = ipaddress.ip_network(text.strip(), strict=False)
        except ValueError:
            raise QuendalError(f"{where}: modbus write_from: {text!r} is not an address or a "
                               "network (ADDRESS or ADDRESS/PREFIX, e.g. 10.0.0.7, "
                               "192.168.1.0/24, fd00::/64)") from None
        raise QuendalError(f"{where}: modbus write_from: {text!r} has bits set past its "
                           f"prefix; the network is {wide}")
    return tuple(nets)


class WriteAccess:
    """The write_from networks; `allows(ip)` for one client's address."""

    def __init__(self, settings):
        texts = settings.get("modbus", "write_from")
        self.networks = parse_networks(DEFAULT_WRITE_FROM if texts is None else texts,
                                       settings.source)

    def allows(self, ip):
        return ip is not None and any(ip.version == n.version and ip in n
                                      for n in self.networks)

    def text(self):
        return ", ".join(str(n) for n in self.networks) or "no address"
