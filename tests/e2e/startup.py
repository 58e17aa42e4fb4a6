"""What the daemon does to the camera before it serves anything, and its command line."""

import os
import pwd
import shutil
import subprocess
import tempfile
import unittest

from camera import DEXMOREL_BIN, Camera, CameraTestCase

NGINX_CONF = "/etc/nginx/nginx.conf"
WANTS = "/usr/lib/systemd/system/multi-user.target.wants/nginx.service"
USAGE = "\n".join([
    "dexmoreld2 usage:",
    "",
    "    -h --help             this help",
    "    -v --version          print version information",
    "       --hdmi             Enable 4K HDMI output mode",
    "    -m --model            Specify device model",
])
VERSION_LINE = "dexmoreld version 1.5.11, build date 2024-01-30 13:22:21"


def assertInOrder(test, lines, expected):
    """Each expected line occurs in `lines`, in this order (others may come between)."""
    position = 0
    for wanted in expected:
        try:
            position = lines.index(wanted, position) + 1
        except ValueError:
            test.fail("%r missing or out of order in:\n%s" % (wanted, "\n".join(lines)))


def nginx_accepts(test, root):
    """Runs the machine's nginx -t on the sandbox's configuration.

    As root nginx creates its temporary folders and hands them to the configured user, so
    it runs in a mount namespace of its own with a scratch /var/lib, where that is
    harmless.
    """
    nginx = shutil.which("nginx") or ("/usr/sbin/nginx" if os.path.exists("/usr/sbin/nginx") else None)
    if nginx is None:
        test.skipTest("nginx is not installed: the configuration was not checked by nginx -t")
    try:
        pwd.getpwnam("nginx")
    except KeyError:
        test.skipTest("no 'nginx' user (scripts/test creates it): nginx -t not run")
    script = ('mount -t tmpfs tmpfs /var/lib && mkdir /var/lib/nginx && '
              'mount -t tmpfs tmpfs /run && '
              'exec "$0" -t -p "$1/" -c "$1/etc/nginx/nginx.conf"')
    try:
        checked = subprocess.run(["unshare", "-m", "--", "/bin/sh", "-c", script, nginx, root],
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                 timeout=30)
    except OSError as error:
        test.skipTest("cannot isolate nginx -t (%s): not run" % error)
    if "mount:" in checked.stdout or "unshare:" in checked.stdout:
        test.skipTest("cannot isolate nginx -t: not run\n" + checked.stdout)
    test.assertEqual(checked.returncode, 0, checked.stdout)
    test.assertIn("test is successful", checked.stdout)


class WebServerConfiguration(CameraTestCase):

    def test_missing_configuration_is_written_and_nginx_accepts_it(self):
        cam = self.started()
        conf = cam.read_file(NGINX_CONF)
        self.assertEqual(len(conf), 1576)
        lines = conf.decode().split("\n")
        self.assertEqual(len(lines), 66, "65 lines and a final newline")
        self.assertEqual(lines[0], "user nginx;")
        self.assertEqual(lines[-2:], ["}", ""])
        nginx_accepts(self, cam.root)
        cam.stop()

    def test_existing_configuration_is_left_alone(self):
        cam = self.camera()
        site = b"# site configuration\nevents {}\n"
        cam.write_file(NGINX_CONF, site)
        cam.start()
        self.assertEqual(cam.read_file(NGINX_CONF), site)
        cam.stop()

    def test_restart_reloads_the_running_server(self):
        cam = self.started()
        self.assertIn("\tbrisel] start nginx", cam.output)
        self.assertIn("NGINX is started", cam.output)
        self.assertTrue(os.path.exists(cam.path(WANTS)))
        cam.restart()
        # The first start left the (stand-in) server running, so this one reloads it
        # and takes it out of the boot targets.
        self.assertIn("\tbrisel] reload nginx", cam.output)
        self.assertIn("nginx -s reload", cam.commands())
        self.assertFalse(os.path.exists(cam.path(WANTS)))
        self.assertTrue(os.path.exists(cam.path(WANTS + ".bak")))
        cam.stop()


class InterfaceAndKernelLog(CameraTestCase):

    def test_start_up_commands(self):
        cam = self.camera()
        cam.write_file("/sys/class/net/eth0/mtu", "9000\n")
        cam.start()
        assertInOrder(self, cam.commands(), [
            "pidof nginx",
            "nginx",
            "ifconfig eth0 up",
            "ifconfig eth0 mtu 1500",
            "dmesg",
        ])
        self.assertEqual(cam.read_file("/sys/class/net/eth0/mtu"), b"1500\n")
        self.assertIn("currunt MTU size = 1500 [target = 1500]", cam.output)
        self.assertIn(b"Booting Linux", cam.read_file("/tmp/kernel_log"))
        self.assertIn("dexmoreld version 1.5.11, build date 2024-01-30 13:22:21", cam.output)
        cam.stop()


class CommandLine(unittest.TestCase):
    # Options that end the program before anything on the camera is touched.
    CASES = [
        (["--version"], VERSION_LINE),
        (["-v"], VERSION_LINE),
        (["--help"], USAGE),
        (["-h"], USAGE),
        (["--hdmi", "--help"], USAGE),
        (["--model", "Vorkan7-ZOOM", "-v"], VERSION_LINE),
        (["--set-mac-address"], None),
    ]

    def test_options_that_end_at_once(self):
        for args, expected in self.CASES:
            with self.subTest(args=" ".join(args)), Camera("P") as cam:
                done = cam.run(*args)
                self.assertEqual(done.returncode, 0, done.stdout)
                if expected is not None:
                    self.assertIn(expected, done.stdout)
                self.assertFalse(os.path.exists(cam.path(NGINX_CONF)),
                                 "nginx.conf written by %s" % args)
                self.assertEqual(cam.commands(), [])
                self.assertFalse(os.path.exists(cam.path("/tmp/kernel_log")))


class WithoutASandbox(unittest.TestCase):
    """Without a camera sandbox the daemon refuses to start, before it runs any command.

    Should that ever break, the daemon runs the camera's commands on this machine: each
    run is in a network namespace of its own, from a throwaway folder, and traced; the
    only program it may start is itself.
    """

    def test_refused_before_any_command(self):
        if subprocess.run(["unshare", "-n", "true"], capture_output=True).returncode != 0:
            self.skipTest("needs a private network namespace (unshare -n, as root)")
        strace = shutil.which("strace")
        with tempfile.TemporaryDirectory() as scratch:
            plain = os.path.join(scratch, "plain")
            os.mkdir(plain)
            trace = os.path.join(scratch, "trace")
            for what, root in [("unset", None), ("empty", ""), ("the machine's root", "/"),
                               ("a folder make-sandbox did not lay out", plain)]:
                with self.subTest(what):
                    environment = {k: v for k, v in os.environ.items() if k != "CAMERA_ROOT"}
                    if root is not None:
                        environment["CAMERA_ROOT"] = root
                    command = ["unshare", "-n", "--"]
                    if strace:
                        command += [strace, "-f", "-qq", "-e", "trace=execve", "-o", trace]
                    command += [DEXMOREL_BIN, "--model", "Vorkan7"]
                    done = subprocess.run(command, cwd=scratch, env=environment,
                                          capture_output=True, text=True, timeout=60)
                    self.assertEqual(done.returncode, 1, done.stderr)
                    self.assertIn("the simulated camera runs its commands only inside a sandbox",
                                  done.stderr)
                    self.assertIn("scripts/run", done.stderr)
                    self.assertEqual(done.stdout, "")
                    self.assertEqual(sorted(os.listdir(scratch)),
                                     sorted(["plain"] + (["trace"] if strace else [])))
                    self.assertEqual(os.listdir(plain), [])
                    if strace:
                        with open(trace) as f:
                            started = [line for line in f if "execve(" in line]
                        self.assertEqual(len(started), 1, "".join(started))
                        self.assertIn(os.path.realpath(DEXMOREL_BIN), os.path.realpath(
                            started[0].split('"')[1]))


if __name__ == "__main__":
    unittest.main()
