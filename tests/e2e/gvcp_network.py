"""The network address set-up when the GigE Vision device starts, seen through the
sandbox's stand-in tools (their calls in commands.log, their state under /var/lib/sim)."""

import re
import struct
import unittest

from gvcp_client import CURRENT_IP, GvcpTestCase

NIC_CONFIGURATION = 0x0014
PERSISTENT_IP, PERSISTENT_MASK, PERSISTENT_GATEWAY = 0x064C, 0x065C, 0x066C
CURRENT_MASK, CURRENT_GATEWAY = 0x0034, 0x0044

PERSISTENT, DHCP, LINK_LOCAL = 0x1, 0x2, 0x4


def ip(text: str) -> int:
    a, b, c, d = (int(part) for part in text.split("."))
    return a << 24 | b << 16 | c << 8 | d


def bootstrap(configuration: int, address="192.168.10.20", mask="255.255.255.0",
              gateway="0.0.0.0") -> bytes:
    """A saved bootstrap block with these network settings."""
    block = bytearray(0xA000)
    for offset, value in ((0x0010, 0xC0000007), (NIC_CONFIGURATION, configuration),
                          (PERSISTENT_IP, ip(address)), (PERSISTENT_MASK, ip(mask)),
                          (PERSISTENT_GATEWAY, ip(gateway))):
        struct.pack_into(">I", block, offset, value)
    return bytes(block)


class AddressSetUp(GvcpTestCase):

    def start(self, configuration=None, lease=None, state=None, **bootstrap_args):
        """Starts a camera with a saved configuration, a DHCP lease and stand-in state."""
        cam = self.gev_camera(lease=lease)
        if configuration is not None:
            cam.write_file("/root/bootstrap.dat", bootstrap(configuration, **bootstrap_args))
        for name, value in (state or {}).items():
            cam.write_file("/var/lib/sim/" + name, value + "\n")
        cam.start()
        self.wait_gvcp(cam)
        return cam, self.client(cam)

    def network_commands(self, cam):
        return [c for c in cam.commands()
                if c.split(" ")[0] in ("ifconfig", "route", "udhcpc", "arping", "killall", "ifup_script")
                and c not in ("ifconfig eth0", "route -n", "ifconfig eth0 up", "ifconfig eth0 mtu 1500")]

    def test_persistent_address_wins_over_dhcp_and_link_local(self):
        cam, gvcp = self.start(0xC0000000 | PERSISTENT | DHCP | LINK_LOCAL)
        self.assertEqual(self.network_commands(cam)[:3], [
            "killall -9 udhcpc",
            "ifconfig eth0 192.168.10.20 netmask 255.255.255.0",
            "route add default gw 192.168.10.1",  # no gateway given: the subnet's host 1
        ])
        self.assertNotIn("[retry]", cam.output, "the route was taken")
        self.assertFalse([c for c in cam.commands() if c.startswith(("udhcpc", "arping"))])
        self.assertEqual([gvcp.read_reg(a) for a in (CURRENT_IP, CURRENT_MASK, CURRENT_GATEWAY)],
                         [ip("192.168.10.20"), ip("255.255.255.0"), ip("192.168.10.1")])

    def test_refused_route_is_retried_once_with_the_subnets_host_1(self):
        cam, _ = self.start(PERSISTENT, gateway="192.168.10.254", state={"route.add-failures": "1"})
        routes = [c for c in cam.commands() if c.startswith("route add")]
        self.assertEqual(routes, ["route add default gw 192.168.10.254", "route add default gw 192.168.10.1"])
        self.assertIn("[retry] /sbin/route add default gw 192.168.10.1", cam.output)

    def test_unusable_persistent_address_leaves_the_interface_alone(self):
        cam, gvcp = self.start(PERSISTENT, address="0.0.0.0")
        self.assertIn("[ERR] invalid ip/netmask", cam.output)
        self.assertFalse([c for c in cam.commands() if re.match(r"ifconfig eth0 \d", c)])
        self.assertEqual(gvcp.read_reg(CURRENT_IP), ip("192.168.1.128"), "what the interface has")

    def test_dhcp_lease_is_used_without_link_local_probing(self):
        cam, gvcp = self.start(lease="10.1.2.3 255.255.0.0 10.1.0.1")
        self.assertEqual([c for c in cam.commands() if c.startswith("udhcpc")],
                         ["udhcpc -t 5 -T 3 -A 1 -n -q"], "a second try would drop the lease")
        self.assertFalse([c for c in cam.commands() if c.startswith("arping")])
        self.assertEqual(gvcp.read_reg(CURRENT_IP), ip("10.1.2.3"))
        self.assertIn("ip address = 10.1.2.3 [dhcp]", cam.output)

    def test_without_a_lease_link_local_probes_for_a_free_address(self):
        cam, gvcp = self.start(state={"eth0.addr": "0.0.0.0", "arping.taken": "*"})
        probes = [c for c in cam.commands() if c.startswith("arping")]
        self.assertEqual(len(probes), 10, "every probe answered: the tenth is used all the same")
        last = probes[-1].split()[-1]
        self.assertRegex(last, r"^169\.254\.(\d+)\.(\d+)$")
        fourth = int(last.split(".")[3])
        self.assertTrue(2 <= fourth <= 254)
        self.assertIn("ifconfig eth0 %s netmask 255.255.0.0" % last, cam.commands())
        self.assertIn("route add default gw 169.254.0.1", cam.commands())
        self.assertEqual(gvcp.read_reg(CURRENT_IP), ip(last))

    def test_free_link_local_address_is_taken_at_the_first_probe(self):
        cam, _ = self.start(state={"eth0.addr": "0.0.0.0"})
        self.assertEqual(len([c for c in cam.commands() if c.startswith("arping")]), 1)

    def test_site_script_runs_after_the_set_up_unless_it_is_too_long(self):
        cam, _ = self.start(PERSISTENT)
        commands = cam.commands()
        self.assertGreater(commands.index("ifup_script"),
                           commands.index("ifconfig eth0 192.168.10.20 netmask 255.255.255.0"))
        cam.stop()

        long_script = "echo ifup_script >> \"${CAMERA_ROOT:?}/var/log/commands.log\"\n" + "#" * 600 + "\n"
        cam2 = self.gev_camera()
        cam2.write_file("/root/ifup_script", long_script)
        cam2.start()
        self.wait_gvcp(cam2)
        self.assertNotIn("ifup_script", cam2.commands())
        self.assertIn("/root/ifup_script is longer than 511 bytes, not run", cam2.output)


if __name__ == "__main__":
    unittest.main()
