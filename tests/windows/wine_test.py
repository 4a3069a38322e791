"""The Windows programs under Wine: banner, endpoints, folders and files,
exit statuses and the browser launch order.

Environment (set by ctest, see CMakeLists.txt):
  TAVIX_WINDOWS_BUILD    the cross build folder (tavix-updater.exe,
                         tavix-updater-testkey.exe, tavix-pack.exe and
                         test-key/private-key.txt)
  TAVIX_WINDOWS_HELPERS  folder with launch.exe and stand_in.exe
  TAVIX_WINE             Wine's program loader (wine64)

One Wine prefix is made for the whole run (that takes tens of seconds) and
shared by every case.
"""

import hashlib
import http.client
import json
import os
import queue
import re
import shutil
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest
from pathlib import Path

BUILD = Path(os.environ.get("TAVIX_WINDOWS_BUILD", ""))
HELPERS = Path(os.environ.get("TAVIX_WINDOWS_HELPERS", ""))
WINE = os.environ.get("TAVIX_WINE", "/usr/lib/wine/wine64")
WINESERVER = Path(WINE).resolve().with_name("wineserver")

BANNER = re.compile(
    rb"Tavix Updater 1\.3\.0\n"
    rb"(http://127\.0\.0\.1:(\d+)/#([0-9a-f]{48}))\n"
    rb"Keep this updater running until the update finishes\.\n")
FATAL_LINE = re.compile(r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)\n")

# Stand-ins for the folders a browser is looked for in; with blanks, as the
# real ones have.
PF86 = "Program Files (x86)"
PF = "Program Files"
LAD = "Local AppData"

# Set by setUpModule.
work = None      # scratch folder of the run
wine_env = None  # environment for every Wine process


def winpath(path):
    """The Windows name of a Linux path: Wine maps drive Z: to /."""
    return "Z:" + str(path).replace("/", "\\")


def wine(*args, check=True, timeout=120):
    """Runs a Windows program to its end and returns its output. The output
    goes through a file: Wine's own services, started by the first program,
    would hold a pipe open for as long as the server runs."""
    with tempfile.TemporaryFile() as out:
        done = subprocess.run([WINE, *map(str, args)], env=wine_env, timeout=timeout,
                              stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        out.seek(0)
        text = out.read().decode("utf-8", "replace")
    if check and done.returncode != 0:
        raise AssertionError(f"{args}: exit status {done.returncode}: {text}")
    return text


def setUpModule():
    global work, wine_env
    for needed in (BUILD / "tavix-updater.exe", BUILD / "tavix-updater-testkey.exe",
                   BUILD / "tavix-pack.exe", HELPERS / "launch.exe", HELPERS / "stand_in.exe"):
        if not needed.is_file():
            raise RuntimeError(f"{needed} is missing: build the Windows programs first "
                               "(./dev build-windows)")
    work = Path(tempfile.mkdtemp(prefix="tavix-wine-"))
    wine_env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    wine_env.update(WINEPREFIX=str(work / "prefix"), WINEDEBUG="-all",
                    # No Mono or Gecko installers while the prefix is made.
                    WINEDLLOVERRIDES="mscoree,mshtml=")
    try:
        make_prefix()
    except BaseException:
        tearDownModule()
        raise


def make_prefix():
    started = time.monotonic()
    # One server for the whole run: otherwise it stops a few seconds after
    # each program and every start pays for a new one.
    (work / "prefix").mkdir()
    subprocess.run([str(WINESERVER), "--persistent"], env=wine_env, check=True,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wine("wineboot", "--init", check=False, timeout=300)
    # Wine sets ProgramFiles and ProgramFiles(x86) from the registry in
    # every process it starts; point them at folders the tests fill.
    key = r"HKLM\Software\Microsoft\Windows\CurrentVersion"
    for value, folder in (("ProgramFilesDir", PF), ("ProgramFilesDir (x86)", PF86)):
        (work / folder).mkdir()
        wine("reg", "add", key, "/v", value, "/t", "REG_SZ", "/d", winpath(work / folder), "/f")
    print(f"Wine prefix ready in {time.monotonic() - started:.1f} s", flush=True)


def tearDownModule():
    if work is None:
        return
    subprocess.run([str(WINESERVER), "--kill"], env=wine_env, check=False)
    shutil.rmtree(work, ignore_errors=True)


class Updater:
    """A Windows updater started through launch.exe, which sets `env`
    (NAME: value, or NAME: "" to remove it) inside Wine first."""

    def __init__(self, exe, args, env=None):
        settings = [f"{k}={v}" for k, v in (env or {}).items()]
        self.proc = subprocess.Popen(
            [WINE, winpath(HELPERS / "launch.exe"), *settings, "--", winpath(BUILD / exe), *args],
            env=wine_env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.chunks = queue.Queue()
        self.out = b""
        self.err = b""
        self.readers = [threading.Thread(target=self._pump, args=(s, n), daemon=True)
                        for s, n in ((self.proc.stdout, "out"), (self.proc.stderr, "err"))]
        for r in self.readers:
            r.start()

    def _pump(self, stream, name):
        for data in iter(lambda: stream.read1(4096), b""):
            self.chunks.put((name, data))

    def _take(self, timeout):
        name, data = self.chunks.get(timeout=timeout)
        if name == "out":
            self.out += data
        else:
            self.err += data

    def read_lines(self, count, timeout=60):
        """Standard output once it holds `count` lines (or what came in time)."""
        end = time.monotonic() + timeout
        while self.out.count(b"\n") < count and time.monotonic() < end:
            try:
                self._take(max(0.01, end - time.monotonic()))
            except queue.Empty:
                break
        return self.out

    def banner(self):
        out = self.read_lines(3)
        m = BANNER.match(out)
        if not m:
            raise AssertionError(f"no banner: {out!r} {self.err!r}")
        self.url = m.group(1).decode()
        self.port = int(m.group(2))
        self.token = m.group(3).decode()
        return out

    def wait(self, timeout=60):
        status = self.proc.wait(timeout=timeout)
        for r in self.readers:
            r.join(timeout=10)
        while not self.chunks.empty():
            self._take(0)
        self.proc.stdout.close()
        self.proc.stderr.close()
        return status

    def request(self, method, path, body=None, headers=None, token=True):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        h = dict(headers or {})
        if token:
            h["X-Tavix-Session"] = self.token
        conn.request(method, path, body=body, headers=h)
        reply = conn.getresponse()
        data = reply.read()
        conn.close()
        return reply.status, data

    def json(self, method, path, body=None, headers=None):
        status, data = self.request(method, path, body, headers)
        return status, json.loads(data) if data else None

    def quit(self):
        status, _ = self.request("POST", "/api/quit")
        assert status == 200, status
        return self.wait()

    def kill(self):
        # Ends the launcher; an updater left behind by a failed case ends
        # with the Wine server at the end of the run.
        if self.proc.poll() is None:
            self.proc.kill()
        self.wait()


def port_open(port):
    with socket.socket() as s:
        s.settimeout(5)
        return s.connect_ex(("127.0.0.1", port)) == 0


class WindowsTest(unittest.TestCase):
    def start(self, exe, args, env=None):
        u = Updater(exe, args, env)
        self.addCleanup(u.kill)
        return u

    def folder(self, name):
        """A path in a scratch folder of this test case (not yet made)."""
        return work / self.id().rsplit(".", 1)[-1] / name


class ProgramFileTest(unittest.TestCase):
    def test_subsystem_and_version_resource(self):
        version = (Path(__file__).parents[2] / "VERSION").read_text().strip()
        numbers = [int(n) for n in version.split(".")] + [0]
        for exe, subsystem in (("tavix-updater.exe", 2), ("tavix-updater-testkey.exe", 2), ("tavix-pack.exe", 3)):
            with self.subTest(exe):
                data = (BUILD / exe).read_bytes()
                pe = struct.unpack_from("<I", data, 0x3C)[0]
                self.assertEqual(data[pe:pe + 4], b"PE\0\0")
                # 2: GUI, no console window; 3: console. Offset 68 into the
                # optional header, after the 24-byte file header.
                self.assertEqual(struct.unpack_from("<H", data, pe + 24 + 68)[0], subsystem)
                fixed = data.find(struct.pack("<I", 0xFEEF04BD))
                self.assertGreater(fixed, 0, "no version resource")
                ms, ls = struct.unpack_from("<II", data, fixed + 8)
                self.assertEqual([ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF], numbers)
                text = re.escape("ProductVersion".encode("utf-16-le")) + rb"(?:\0\0)+" + \
                    re.escape((version + "\0").encode("utf-16-le"))
                self.assertTrue(re.search(text, data), "no product version text")


class SessionTest(WindowsTest):
    @classmethod
    def setUpClass(cls):
        # Fixtures from the release tool itself, run as the Windows program:
        # an installed release 1.2.0 on a whole flash image, and a package of
        # 1.3.0 that recognises it, signed with the cross build's test key.
        cls.fixtures = work / "fixtures"
        cls.fixtures.mkdir(exist_ok=True)
        f = lambda name: winpath(cls.fixtures / name)
        pack = BUILD / "tavix-pack.exe"
        wine(pack, "make-image", "--version", "1.2.0", "--out", f("old.bin"))
        wine(pack, "make-image", "--version", "1.3.0", "--seed", "2", "--out", f("new.bin"))
        wine(pack, "make-flash", "--app", f("old.bin"), "--out", f("flash.bin"))
        wine(pack, "pack", "--private-key", winpath(BUILD / "test-key" / "private-key.txt"),
             "--image", f("new.bin"), "--compatible-image", "1.2.0=" + f("old.bin"),
             "--out", f("update.tavix"))
        cls.package = (cls.fixtures / "update.tavix").read_bytes()
        cls.flash = (cls.fixtures / "flash.bin").read_bytes()

    def test_a_whole_session_with_both_folders_given(self):
        backups = self.folder("Bäckups")
        prefs = self.folder("prefs")
        # Typed with forward slashes and a "." element: used as typed, and
        # cleaned only where a file name is joined to it.
        typed = winpath(backups).replace("\\", "/") + "/./store"
        u = self.start("tavix-updater-testkey.exe",
                       ["--no-browser", "--backup-dir", typed, "--preferences-dir", winpath(prefs)])
        banner = u.banner()
        self.assertNotIn(b"\r", banner)
        self.assertEqual(u.read_lines(4, timeout=1), banner)  # nothing after the three lines

        self.assertEqual(u.json("GET", "/api/info"), (200, {"backups": typed, "version": "1.3.0"}))
        self.assertEqual(u.request("GET", "/api/info", token=False)[0], 403)

        status, firmware = u.json("POST", "/api/package", self.package)
        self.assertEqual(status, 200, firmware)
        self.assertEqual(firmware["id"], hashlib.sha256(self.package).hexdigest())

        status, record = u.json("POST", "/api/backup", self.flash, {
            "X-Tavix-Package": firmware["id"],
            "X-Tavix-Device": "A0B1C2D3E4F5",
            "X-Tavix-SHA256": hashlib.sha256(self.flash).hexdigest(),
            "Content-Type": "application/octet-stream"})
        self.assertEqual(status, 200, record)
        self.assertEqual(record["installed_version"], "1.2.0")
        self.assertFalse(record["reused"])
        name = record["path"].rsplit("\\", 1)[-1]
        self.assertRegex(name, r"^tavix-a0b1c2d3e4f5-\d{8}T\d{6}Z-[0-9a-f]{8}\.bin$")
        self.assertEqual(record["path"], winpath(backups / "store") + "\\" + name)
        stored = sorted(p.name for p in (backups / "store").iterdir())
        self.assertEqual(stored, [name, name[:-4] + ".json"])
        self.assertEqual((backups / "store" / name).read_bytes(), self.flash)
        on_disk = (backups / "store" / (name[:-4] + ".json")).read_text(encoding="utf-8")
        self.assertEqual(json.loads(on_disk), record)
        self.assertTrue(on_disk.startswith("{\n  \"device\"") and on_disk.endswith("}"))

        self.assertEqual(u.json("GET", "/api/preferences"), (200, {"language": ""}))
        self.assertEqual(u.json("POST", "/api/preferences", b'{"language":"zh-CN"}'),
                         (200, {"language": "zh-CN"}))
        self.assertEqual((prefs / "preferences.json").read_bytes(), b'{"language":"zh-CN"}\n')
        self.assertEqual(u.json("GET", "/api/preferences"), (200, {"language": "zh-CN"}))

        self.assertEqual(u.quit(), 0)
        self.assertEqual(u.out, banner)
        self.assertEqual(u.err, b"")
        self.assertFalse(port_open(u.port))

    def test_default_folders_follow_the_user_profile_and_roaming_app_data(self):
        home = self.folder("home Jöhn")
        roaming = self.folder("roaming 张")
        home.mkdir(parents=True)
        roaming.mkdir(parents=True)
        u = self.start("tavix-updater.exe", ["--no-browser"],
                       {"USERPROFILE": winpath(home), "AppData": winpath(roaming)})
        u.banner()
        self.assertEqual(u.json("GET", "/api/info")[1]["backups"],
                         winpath(home) + r"\Documents\Tavix Updater\Backups")
        self.assertEqual(list(home.iterdir()) + list(roaming.iterdir()), [])  # nothing made at start
        self.assertEqual(u.json("POST", "/api/preferences", b'{"language":"en"}')[0], 200)
        self.assertEqual((roaming / "Tavix Updater" / "preferences.json").read_bytes(),
                         b'{"language":"en"}\n')
        self.assertEqual(u.quit(), 0)


class RefusalTest(WindowsTest):
    def test_refused_starts_print_nothing_and_end_with_their_status(self):
        busy = socket.socket()
        busy.bind(("127.0.0.1", 0))
        busy.listen()
        self.addCleanup(busy.close)
        busy_port = busy.getsockname()[1]
        folders = ["--backup-dir", winpath(self.folder("b")), "--preferences-dir", winpath(self.folder("p"))]
        cases = [
            (["--listen", "localhost:0"], 1, "The updater must listen on 127.0.0.1"),
            (["--listen", "0.0.0.0:8080"], 1, "The updater must listen on 127.0.0.1"),
            (["--listen", f"127.0.0.1:{busy_port}"], 1, f"listen tcp 127.0.0.1:{busy_port}"),
            (["--unknown"], 2, None),
        ]
        for args, expected, message in cases:
            with self.subTest(args=args):
                u = self.start("tavix-updater.exe", folders + args)
                self.assertEqual(u.wait(), expected, u.err)
                self.assertEqual(u.out, b"")
                err = u.err.decode("utf-8")
                self.assertNotIn("\r", err)
                if message:
                    m = FATAL_LINE.fullmatch(err)
                    self.assertTrue(m, err)
                    self.assertTrue(m.group(1).startswith(message), err)
                else:
                    self.assertTrue(err.startswith("flag provided but not defined: -unknown\n"), err)


class BrowserLaunchTest(WindowsTest):
    EDGE = r"Microsoft\Edge\Application\msedge.exe"
    CHROME = r"Google\Chrome\Application\chrome.exe"

    def place(self, root, relative, directory=False):
        path = work / root / Path(*relative.split("\\"))
        path.parent.mkdir(parents=True, exist_ok=True)
        if directory:
            path.mkdir()
        else:
            shutil.copy(HELPERS / "stand_in.exe", path)
        return path

    def run_case(self, installed, path_has_rundll32=False, broken=None):
        for root in (PF86, PF, LAD, "bin"):
            shutil.rmtree(work / root, ignore_errors=True)
            (work / root).mkdir()
        stand_ins = [self.place(root, rel) for root, rel in installed]
        if broken:
            self.place(*broken, directory=True)
        if path_has_rundll32:
            stand_ins.append(self.place("bin", "rundll32.exe"))
        u = self.start("tavix-updater.exe",
                       ["--backup-dir", winpath(self.folder("b")), "--preferences-dir", winpath(self.folder("p"))],
                       {"ProgramFiles(x86)": winpath(work / PF86), "LOCALAPPDATA": winpath(work / LAD),
                        "PATH": winpath(work / "bin")})
        u.banner()
        return u, stand_ins

    def launched(self, stand_ins, timeout=30):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            found = [p for p in stand_ins if p.with_name(p.name + ".txt").exists()]
            if found:
                time.sleep(0.5)  # a second start would show up meanwhile
                found = [p for p in stand_ins if p.with_name(p.name + ".txt").exists()]
                return found, [p.with_name(p.name + ".txt").read_text(encoding="utf-8").split("\n")[:-1]
                               for p in found]
            time.sleep(0.1)
        return [], []

    def test_the_first_browser_found_gets_the_address_as_its_only_argument(self):
        cases = [
            ("Edge before Chrome in one folder",
             [(PF86, self.CHROME), (PF86, self.EDGE), (PF, self.EDGE), (LAD, self.EDGE)], (PF86, self.EDGE)),
            ("Chrome under ProgramFiles before Edge under LOCALAPPDATA",
             [(PF, self.CHROME), (LAD, self.EDGE)], (PF, self.CHROME)),
            ("Chrome under LOCALAPPDATA", [(LAD, self.CHROME)], (LAD, self.CHROME)),
        ]
        for name, installed, expected in cases:
            with self.subTest(name):
                u, stand_ins = self.run_case(installed, path_has_rundll32=True)
                found, records = self.launched(stand_ins)
                want = work / expected[0] / Path(*expected[1].split("\\"))
                self.assertEqual(found, [want])
                command_line, *args = records[0]
                self.assertEqual(args, [u.url])
                self.assertEqual(command_line, f'"{winpath(want)}" {u.url}')
                self.assertEqual(u.quit(), 0)
                self.assertEqual(u.out.count(b"\n"), 3)

    def test_without_a_browser_the_system_handler_gets_the_address(self):
        u, stand_ins = self.run_case([], path_has_rundll32=True)
        found, records = self.launched(stand_ins)
        self.assertEqual(found, [work / "bin" / "rundll32.exe"])
        self.assertEqual(records[0][1:], ["url.dll,FileProtocolHandler", u.url])
        self.assertEqual(u.quit(), 0)

    def test_a_browser_that_cannot_start_is_reported_and_the_page_still_served(self):
        cases = [
            ("no browser and no rundll32 on PATH", [], None,
             'Open the URL above in Chrome or Edge: exec: "rundll32": executable file not found in %PATH%\n'),
            # The first candidate found is final, even when it cannot start.
            ("a folder where Edge should be", [(PF86, self.CHROME)], (PF86, self.EDGE),
             'Open the URL above in Chrome or Edge: exec: "' + winpath(work / PF86) + "\\" + self.EDGE + '": '),
        ]
        for name, installed, broken, line in cases:
            with self.subTest(name):
                u, stand_ins = self.run_case(installed, broken=broken)
                out = u.read_lines(4).decode("utf-8")
                fourth = out.split("\n", 3)[3]
                self.assertTrue(fourth.startswith(line) and fourth.endswith("\n"), fourth)
                self.assertEqual(self.launched(stand_ins, timeout=2), ([], []))
                self.assertEqual(u.request("GET", "/", token=False)[0], 200)
                self.assertEqual(u.quit(), 0)


if __name__ == "__main__":
    unittest.main()
