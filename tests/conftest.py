"""The X servers the statements run on, each a fixture that starts it, yields
it and ends its process group after; the program on them; and what a person
sees and does there: the picture, the monitors, the pointer and the keys."""
import contextlib
import ctypes
import os
import pwd
import resource
import select
import shutil
import signal
import subprocess
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path

import dbusmock
import numpy as np
import pytest
from Xlib import X, XK, Xatom, Xutil, display, error
from Xlib.protocol import display as protocol_display
from Xlib.protocol import event as xevent

# python-xlib keeps the extensions' event codes in one table that every
# connection shares, so that two servers with other extensions garble each
# other's: each connection gets a table of its own
_connect = protocol_display.Display.__init__


def _connect_with_own_events(self, *args, **kwargs):
    self.event_classes = xevent.event_class.copy()
    _connect(self, *args, **kwargs)


protocol_display.Display.__init__ = _connect_with_own_events

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PROGRAM = os.path.realpath(
    os.environ.get("CUBESAVER", os.path.join(TOP, "build", "cubesaver")))
DUMMY_MODULES = os.environ.get(
    "CUBESAVER_XORG_MODULES",
    os.path.expanduser("~/.cache/cubesaver/xf86-video-dummy-switching/modules"))

WIDTH, HEIGHT = 640, 480
STAMPS_PER_SECOND = 120
BLACK, RED, OTHER, CLEAR = 0, 1, 2, 3
# makecol(200, 0, 0) at 16 bits keeps 5 bits of red, which the library
# widens back to 8 as (r << 3) | (r >> 2)
CUBE_RED = (200 >> 3 << 3) | (200 >> 3 >> 2)
BLOCK_ROWS = ["." * 30] * 8 + [
    "......################........", ".....#rrrrrrrrrrrrrr##........",
    "....#rrrrrrrrrrrrrr#r#........", "...#rrrrrrrrrrrrrr#rr#........",
    "..#rrrrrrrrrrrrrr#rrr#........", ".#rrrrrrrrrrrrrr#rrrr#........",
    "#rrrrrrrrrrrrrr#rrrrr#........", "###############rrrrrr#........",
] + ["#rrrrrrrrrrrrr#rrrrrr#........"] * 8 + [
    "#rrrrrrrrrrrrr#rrrrr#.........", "#rrrrrrrrrrrrr#rrrr#..........",
    "#rrrrrrrrrrrrr#rrr#...........", "#rrrrrrrrrrrrr#rr#............",
    "#rrrrrrrrrrrrr#r#.............", "################..............",
]
BLOCK = np.array([[{"#": BLACK, "r": RED, ".": CLEAR}[c] for c in row]
                  for row in BLOCK_ROWS], np.uint8)


@dataclass(frozen=True)
class Server:
    """a kind of X server as a user has it: its screen and monitors"""
    kind: str  # xvfb, xorg (switches to 640x480), xorg_no_640, weston (places it)
    width: int
    height: int
    depth: int = 24
    monitors: int = 1
    # xrandr's arguments that turn the monitors from side by side
    arrangement: tuple = ()
    wm: str = ""  # openbox (with picom) or i3, over windows of every kind
    quick: bool = True

    @property
    def switches(self):
        return self.kind == "xorg"


SERVERS = {
    "xvfb_640x480x16": Server("xvfb", 640, 480, 16),
    "xvfb_800x600": Server("xvfb", 800, 600),
    "xvfb_320x240": Server("xvfb", 320, 240, 16),
    "xorg_16": Server("xorg", 1024, 768, 16, quick=False),
    "xorg_24": Server("xorg", 1024, 768),
    "xorg_two": Server("xorg", 2048, 768, monitors=2, quick=False),
    "xorg_scaled_and_rotated": Server(
        "xorg", 2304, 1152, monitors=2, quick=False, arrangement=(
            "--output", "DUMMY0", "--scale", "1.5x1.5",
            "--output", "DUMMY1", "--rotate", "left", "--pos", "1536x0")),
    "xorg_no_640": Server("xorg_no_640", 1024, 768, quick=False),
    "xorg_two_openbox": Server("xorg", 2048, 768, monitors=2, wm="openbox", quick=False),
    # rootless Xwayland under weston nested on an Xvfb, whose pointer it gets
    "weston": Server("weston", 1024, 768, quick=False),
    "xorg_i3": Server("xorg", 1024, 768, wm="i3", quick=False),
    "xorg_two_i3": Server("xorg", 2048, 768, monitors=2, wm="i3", quick=False),
}
# the windows a person left on the desktop, each of a kind a switch to 640x480
# treats in its own way: x, y, width, height, border (as Xt programs have
# before a window manager frames them), maximised
CLIENT_WINDOWS = [
    (100, 100, 300, 200, 1, False),
    # beyond the 640 columns, pulled in
    (700, 200, 300, 200, 0, False),
    # larger than 640x480, made smaller
    (0, 0, 900, 620, 0, False),
    (200, 300, 300, 200, 0, True),
    # on the second monitor, where the 640x480 screen clamps it
    (1200, 300, 400, 300, 1, False),
]
I3_CONFIG = ("font pango:monospace 8\n"
             "bar {\n position bottom\n status_command while :; do echo up; sleep 5; done\n}\n")


def on(*names):
    """the statement below runs on each of the named servers"""
    return pytest.mark.parametrize("server", names, indirect=True)


def pytest_configure(config):
    config.addinivalue_line("markers", "quick: the tier a maintainer runs between two edits")
    config.addinivalue_line("markers", "more: a case left out of the quick tier")


# a case is quick where its server is, unless it is marked more
def pytest_collection_modifyitems(items):
    for item in items:
        call = getattr(item, "callspec", None)
        name = call.params.get("server") if call else None
        if (name is None or SERVERS[name].quick) and not item.get_closest_marker("more"):
            item.add_marker(pytest.mark.quick)


def wait_until(holds, seconds, every=0.02):
    """whether holds() came true within the seconds"""
    deadline = time.monotonic() + seconds
    while not holds():
        if time.monotonic() > deadline:
            return False
        time.sleep(every)
    return True


def end_group(proc, seconds=5):
    """ends a process and everything it started in its group"""
    for sig in (signal.SIGTERM, signal.SIGKILL):
        try:
            os.killpg(proc.pid, sig)
        except ProcessLookupError:
            pass
        try:
            proc.wait(seconds)
            return
        except subprocess.TimeoutExpired:
            pass


def xorg_config(setup):
    """a dummy-driven Xorg; the narrow sync ranges of xorg_no_640 admit only
    the desktop's own timing"""
    sync = ("HorizSync 5.0-1000.0\n VertRefresh 5.0-200.0" if setup.switches
            else "HorizSync 48.0-49.0\n VertRefresh 59.5-60.5")
    modes = (
        'Modeline "1024x768" 65.00 1024 1048 1184 1344 768 771 777 806 -hsync -vsync\n'
        ' Modeline "800x600" 40.00 800 840 968 1056 600 601 605 628 +hsync +vsync\n'
        ' Modeline "640x480" 25.175 640 656 752 800 480 490 492 525 -hsync -vsync\n'
        ' Option "PreferredMode" "1024x768"')
    two = setup.monitors == 2
    text = ('Section "ServerFlags"\n Option "AutoAddDevices" "false"\n'
            ' Option "AutoEnableDevices" "false"\n Option "DontVTSwitch" "true"\n'
            'EndSection\nSection "Device"\n Identifier "dummy"\n Driver "dummy"\n'
            ' VideoRam 16384\n')
    if two:
        text += ' Option "Monitor-DUMMY0" "left"\n Option "Monitor-DUMMY1" "right"\n'
    text += 'EndSection\n'
    text += f'Section "Monitor"\n Identifier "left"\n {sync}\n {modes}\nEndSection\n'
    if two:
        text += (f'Section "Monitor"\n Identifier "right"\n {sync}\n {modes}\n'
                 ' Option "Enable" "true"\n Option "RightOf" "left"\nEndSection\n')
    # a monitor beyond the first needs room on the screen from the start
    virtual = f"{max(setup.width, 2048 if two else 0)} {max(setup.height, 768)}"
    text += 'Section "Screen"\n Identifier "screen"\n Device "dummy"\n Monitor "left"\n'
    for depth in (16, 24):
        text += (f' SubSection "Display"\n  Depth {depth}\n'
                 f'  Modes "1024x768" "800x600" "640x480"\n  Virtual {virtual}\n'
                 ' EndSubSection\n')
    return text + 'EndSection\n'


def free_display():
    """a display number of this worker's own range that no server holds: a
    server that looks for a free number itself probes the numbers in use and
    unlinks their socket files as it goes"""
    worker = int(os.environ.get("PYTEST_XDIST_WORKER", "gw0")[2:])
    for number in range(100 + 100 * worker, 200 + 100 * worker):
        if not os.path.exists(f"/tmp/.X{number}-lock"):
            return number
    raise RuntimeError("no free display number")


def start_x_server(argv, log):
    """an X server in a process group of its own, and a connection to it once
    it takes clients"""
    name = f":{free_display()}"
    with open(log, "wb") as out:
        proc = subprocess.Popen([argv[0], name, *argv[1:]], stdin=subprocess.DEVNULL,
                                stdout=out, stderr=out, process_group=0)
    connection = []

    def connected():
        try:
            connection.append(display.Display(name))
        except (error.DisplayError, error.ConnectionClosedError):
            pass
        return connection or proc.poll() is not None

    try:
        started = wait_until(connected, 30) and connection
    except BaseException:
        end_group(proc)
        raise
    if not started:
        end_group(proc)
        with open(log) as text:
            raise RuntimeError(f"{argv[0]} did not start: {text.read()[-2000:]}")
    return proc, name, connection[0]


@dataclass
class Running:
    """a started server and one connection of the test's to it"""
    setup: Server
    name: str
    proc: subprocess.Popen
    x: display.Display
    dir: object
    # where a person's hand moves and presses: a compositor's own desktop
    hand: display.Display = None
    homes: list = field(default_factory=list)
    # the windows a person left there, on a connection of their own
    clients: display.Display = None
    windows: tuple = ()


@contextlib.contextmanager
def x_server(setup, tmp_path):
    """the server of the kind, with its monitors arranged and its desktop up"""
    if setup.kind == "weston":
        yield from start_weston(setup, tmp_path)
        return
    if setup.kind == "xvfb":
        argv = ["Xvfb", "-screen", "0", f"{setup.width}x{setup.height}x{setup.depth}",
                "-nolisten", "tcp"]
    else:
        if os.getuid() != 0:
            pytest.skip("Xorg with the dummy driver starts only as root")
        (tmp_path / "xorg.conf").write_text(xorg_config(setup))
        (tmp_path / "conf.d").mkdir()
        argv = ["Xorg", "-config", str(tmp_path / "xorg.conf"), "-configdir",
                str(tmp_path / "conf.d"), "-noreset", "-nolisten", "tcp", "-logfile",
                str(tmp_path / "Xorg.log"), "-depth", str(setup.depth)]
        if setup.switches:
            if not os.path.isdir(DUMMY_MODULES):
                pytest.skip("no switching dummy driver: script/build-dummy makes it")
            argv += ["-modulepath", DUMMY_MODULES + ",/usr/lib/xorg/modules"]
    proc, name, x = start_x_server(argv, tmp_path / "server.log")
    running = Running(setup, name, proc, x, tmp_path, x)
    try:
        x.set_error_handler(lambda *_: None)
        if setup.arrangement:
            subprocess.run(["xrandr", "-d", name, "--fb", f"{setup.width}x{setup.height}",
                            *setup.arrangement], check=True)
        if setup.wm:
            start_desktop(running)
        yield running
    finally:
        end_group(proc)
        for home in running.homes:
            shutil.rmtree(home, ignore_errors=True)


@pytest.fixture
def server(request, tmp_path):
    with x_server(SERVERS[request.param], tmp_path) as running:
        yield running


def spawn(server, argv, env=None, log="helpers.log"):
    """a helper (a locker, a watcher) in the server's process group, which
    ends with it"""
    environment = dict(os.environ, DISPLAY=server.name, **(env or {}))
    with open(server.dir / log, "ab") as out:
        return subprocess.Popen(argv, env=environment, stdin=subprocess.DEVNULL, stdout=out,
                                stderr=out, process_group=server.proc.pid)


LOCKERS = {"i3lock": "i3lock --nofork", "slock": "slock", "xsecurelock": "xsecurelock",
           "xscreensaver": None}


def as_desktop_user(server, argv, env):
    """a program as a person's session runs it: as a user of its own (one for
    each worker, which script/test makes), in a home of the user's"""
    worker = int(os.environ.get("PYTEST_XDIST_WORKER", "gw0")[2:])
    if "CUBESAVER_DESKTOP_PASSWORD" not in os.environ:
        pytest.skip("no password in CUBESAVER_DESKTOP_PASSWORD: script/test sets it")
    try:
        user = pwd.getpwnam(f"cubesaver-desktop{worker + 1}")
    except KeyError:
        pytest.skip(f"no user cubesaver-desktop{worker + 1}: script/test makes it")
    home = Path(tempfile.mkdtemp(prefix="cubesaver-home-"))
    os.chown(home, user.pw_uid, user.pw_gid)
    server.homes.append(home)
    environment = {"HOME": str(home), "USER": user.pw_name, "LOGNAME": user.pw_name,
                   "PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "DISPLAY": server.name, **env}
    with open(server.dir / "desktop-user.log", "ab") as out:
        return subprocess.Popen(argv, env=environment, cwd=home, user=user.pw_uid,
                                group=user.pw_gid, extra_groups=[], stdin=subprocess.DEVNULL,
                                stdout=out, stderr=out, process_group=server.proc.pid)


def type_password(server):
    """the desktop user's password, which script/test sets, as a person types it"""
    hold_keys(server.hand, [*os.environ.get("CUBESAVER_DESKTOP_PASSWORD", ""), "Return"])


def locker_command(server, locker):
    """a locker, as a session or a key binding starts it, through a script
    that notes each start"""
    program = LOCKERS[locker]
    if locker == "slock":
        # a copy, as the installed file carries a capability a process here may not take
        shutil.copy("/usr/bin/slock", server.dir)
        program = str(server.dir / "slock")
    script = server.dir / f"{locker}.sh"
    script.write_text(f"#!/bin/sh\necho $$ >>{server.dir}/lockers\nexec {program}\n")
    script.chmod(0o755)
    return str(script)


def lockers_started(server):
    path = server.dir / "lockers"
    return len(path.read_text().split()) if path.exists() else 0


LOGIND = "org.freedesktop.login1"
OWN_SESSION = "/org/freedesktop/login1/session/1"
OTHER_SESSION = "/org/freedesktop/login1/session/2"


@dataclass
class Logind:
    """python3-dbusmock's logind on a private system bus: a session that
    every process is in, and another user's"""
    address: str
    bus: object
    mock: object

    def session(self, path):
        return self.bus.get_object(LOGIND, path)

    def calls(self, method):
        return [c for c in self.mock.GetCalls(dbus_interface=dbusmock.MOCK_IFACE)
                if c[1] == method]

    def preparing_for_sleep(self, going):
        self.mock.EmitSignal("org.freedesktop.login1.Manager", "PrepareForSleep", "b", [going],
                             dbus_interface=dbusmock.MOCK_IFACE)


# a system bus that every user may use, as lockers run as the desktop's user
BUS_CONFIG = """<busconfig>
  <type>system</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
"""


@contextlib.contextmanager
def private_logind():
    with tempfile.NamedTemporaryFile("w", suffix=".conf") as config:
        config.write(BUS_CONFIG)
        config.flush()
        bus, address = dbusmock.DBusTestCase.start_dbus(conf=config.name)
    os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = address
    daemon, mock = dbusmock.DBusTestCase.spawn_server_template(
        "logind", {}, stdout=subprocess.DEVNULL)
    mock.AddSession("1", "seat0", os.getuid(), "root", True, dbus_interface=dbusmock.MOCK_IFACE)
    mock.AddSession("2", "seat1", 4242, "another", True, dbus_interface=dbusmock.MOCK_IFACE)
    mock.AddMethod("org.freedesktop.login1.Manager", "GetSessionByPID", "u", "o",
                   f'ret = "{OWN_SESSION}"', dbus_interface=dbusmock.MOCK_IFACE)
    try:
        yield Logind(address, dbusmock.DBusTestCase.get_dbus(True), mock)
    finally:
        daemon.kill()
        daemon.wait()
        dbusmock.DBusTestCase.stop_dbus(bus)
        del os.environ["DBUS_SYSTEM_BUS_ADDRESS"]


@pytest.fixture
def logind():
    with private_logind() as running:
        yield running


def start_weston(setup, tmp_path):
    """weston on a desktop of its own, wider than its window, so that the
    pointer starts outside and enters it as a hand brings it"""
    proc, outer_name, outer = start_x_server(
        ["Xvfb", "-screen", "0", f"{setup.width + 64}x{setup.height}x24", "-nolisten", "tcp"],
        tmp_path / "outer.log")
    try:
        move_pointer(outer, setup.width + 32, setup.height // 2)
        (tmp_path / "runtime").mkdir(mode=0o700)
        log = tmp_path / "weston.log"
        running = Running(setup, outer_name, proc, outer, tmp_path, outer)
        spawn(running, ["weston", "--socket=wayland-cubesaver", f"--log={log}", "--idle-time=0",
                        f"--width={setup.width}", f"--height={setup.height}",
                        "--backend=x11-backend.so", "--use-pixman", "--xwayland"],
              {"XDG_RUNTIME_DIR": str(tmp_path / "runtime")})
        listening = "xserver listening on display "
        assert wait_until(lambda: log.exists() and listening in log.read_text(), 30), \
            "weston did not start Xwayland"
        name = log.read_text().split(listening)[1].split()[0]
        x = display.Display(name)
        x.set_error_handler(lambda *_: None)
        running.name, running.x = name, x
        yield running
    finally:
        end_group(proc)


def red_shown(x, width, height):
    """whether the cube's red shows anywhere on a compositor's desktop, scaled
    and filtered as it may be"""
    image = x.screen().root.get_image(0, 0, width, height, X.ZPixmap, 0xFFFFFFFF)
    pixels = np.frombuffer(image.data, np.uint8).reshape(-1, 4)
    return bool(((pixels[:, 2] > 150) & (pixels[:, 1] < 60) & (pixels[:, 0] < 60)).any())


def flash_window(x):
    """another window for a moment, which makes a compositor repaint and hand
    its pointer over"""
    window = x.screen().root.create_window(0, 0, 50, 50, 0, x.screen().root_depth,
                                           background_pixel=x.screen().white_pixel)
    window.map()
    x.sync()
    time.sleep(0.5)
    window.destroy()
    x.sync()


def start_desktop(server):
    """windows of every kind, then a window manager that takes them over, as
    when it is restarted"""
    x = server.clients = display.Display(server.name)
    x.set_error_handler(lambda *_: None)
    windows = []
    for index, (left, top, width, height, border, maximised) in enumerate(CLIENT_WINDOWS):
        if left + width > server.setup.width or top + height > server.setup.height:
            continue
        window = x.screen().root.create_window(left, top, width, height, border,
                                               x.screen().root_depth,
                                               background_pixel=x.screen().white_pixel)
        window.set_wm_normal_hints(flags=Xutil.USPosition | Xutil.USSize, x=left, y=top,
                                   width=width, height=height)
        window.set_wm_name(f"client {index}")
        window.set_wm_class("client", "Client")
        if maximised:
            window.change_property(x.intern_atom("_NET_WM_STATE"), Xatom.ATOM, 32,
                                   [x.intern_atom("_NET_WM_STATE_MAXIMIZED_VERT"),
                                    x.intern_atom("_NET_WM_STATE_MAXIMIZED_HORZ")])
        window.map()
        windows.append(window)
    x.sync()
    server.windows = tuple(windows)
    env = {"HOME": str(server.dir), "XDG_CONFIG_HOME": str(server.dir),
           "XDG_RUNTIME_DIR": str(server.dir)}
    root = server.x.screen().root
    managing = server.x.intern_atom("_NET_SUPPORTING_WM_CHECK")
    if server.setup.wm == "openbox":
        spawn(server, ["openbox", "--sm-disable"], env)
        assert wait_until(lambda: root.get_full_property(managing, 0), 30), "no openbox"
        spawn(server, ["picom", "--backend", "xrender", "--config", "/dev/null"], env)
        composite = server.x.intern_atom("_NET_WM_CM_S0")
        assert wait_until(lambda: server.x.get_selection_owner(composite), 30), "no picom"
    else:
        (server.dir / "i3.config").write_text(I3_CONFIG)
        spawn(server, ["i3", "-c", str(server.dir / "i3.config")], env)
        assert wait_until(lambda: root.get_full_property(managing, 0), 30), "no i3"
    # managed once framed and shown, and settled where the manager puts them
    wm_state = x.intern_atom("WM_STATE")
    assert wait_until(lambda: all(w.get_full_property(wm_state, 0) for w in windows), 30), \
        "the windows were not managed"
    last = [None]

    def settled():
        now = window_places(server)
        same, last[0] = now == last[0], now
        return same

    wait_until(settled, 10, 0.3)


def window_places(server):
    """where each of the person's windows stands, as the end must put it back"""
    x = server.clients
    if x is None:
        return []
    places = []
    state = x.intern_atom("_NET_WM_STATE")
    both = {x.intern_atom("_NET_WM_STATE_MAXIMIZED_VERT"),
            x.intern_atom("_NET_WM_STATE_MAXIMIZED_HORZ")}
    for window in server.windows:
        try:
            g = window.get_geometry()
            at = x.screen().root.translate_coords(window, 0, 0)
            states = window.get_full_property(state, Xatom.ATOM)
        except error.XError:
            places.append("gone")
            continue
        maximised = states is not None and both <= set(states.value)
        places.append(f"{g.width}x{g.height}+{at.x}+{at.y}" + (" maximised" if maximised else ""))
    return places


class Program:
    """the program started on a display, its streams in files"""

    def __init__(self, display_name, tmp_path, args=(), stderr="file", env=None, core=None,
                 program=PROGRAM):
        self.out = tmp_path / f"out.{time.monotonic_ns()}"
        self.err = self.out.with_suffix(".err")
        environment = {k: v for k, v in os.environ.items()
                       if k not in ("DISPLAY", "XAUTHORITY")}
        if display_name:
            environment["DISPLAY"] = display_name
        environment.update(env or {})
        with open(self.out, "wb") as out, open(self.err, "wb") as err:
            command = [program, *args]
            if stderr == "closed":
                # as a session manager may start it, with no standard error
                command = ["sh", "-c", 'exec "$@" 2>&-', "sh", *command]
            if stderr == "broken_pipe":
                read_end, err = os.pipe()
                os.close(read_end)
            self.proc = subprocess.Popen(
                command, env=environment, cwd=tmp_path, stdin=subprocess.DEVNULL, stdout=out,
                stderr=err, preexec_fn=None if core is None else lambda: resource.setrlimit(
                    resource.RLIMIT_CORE, (core, resource.RLIM_INFINITY)))
            if stderr == "broken_pipe":
                os.close(err)
        self.pid = self.proc.pid
        self.started = time.time()
        self.status = None

    def wait(self, seconds):
        """the wait status once it has ended, or None while it still runs"""
        if self.status is None:
            ended = os.pidfd_open(self.pid)
            select.select([ended], [], [], seconds)
            os.close(ended)
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                self.status = status
                self.proc.returncode = os.waitstatus_to_exitcode(status)
        return self.status

    def signal(self, sig):
        if self.status is None:
            os.kill(self.pid, sig)

    def stop(self):
        self.signal(signal.SIGKILL)
        self.wait(10)

    def stderr(self):
        return self.err.read_text()

    def stdout(self):
        return self.out.read_text()


def exited(status, code):
    return status is not None and os.WIFEXITED(status) and os.WEXITSTATUS(status) == code


def killed_by(status, sig):
    return status is not None and os.WIFSIGNALED(status) and os.WTERMSIG(status) == sig


@pytest.fixture
def start(server, tmp_path):
    """starts the program on the server and waits for its first stamp"""
    started = []

    def start_stamping(args=(), **options):
        program = Program(server.name, tmp_path, args, **options)
        started.append(program)
        assert wait_until(lambda: has_red(server.x), 20, 0.002), "nothing drawn on the screen"
        if server.hand is not server.x:
            flashed = time.monotonic() + 2

            def shown():
                nonlocal flashed
                if flashed and time.monotonic() > flashed:
                    flash_window(server.x)
                    flashed = None
                return red_shown(server.hand, server.setup.width, server.setup.height)

            assert wait_until(shown, 20), "the compositor does not show the picture"
        return program

    yield start_stamping
    for program in started:
        program.stop()


# what shows

def picture_window(x):
    """the innermost viewable window of the picture's size below a top level"""
    root = x.screen().root
    found = None

    def walk(parent):
        nonlocal found
        try:
            children = parent.query_tree().children
        except error.XError:
            return
        for child in children:
            try:
                viewable = child.get_attributes().map_state == X.IsViewable
                geometry = child.get_geometry() if viewable else None
            except error.XError:
                continue
            if not viewable:
                continue
            if (parent != root and (geometry.width, geometry.height) == (WIDTH, HEIGHT)
                    and child.get_attributes().win_class == X.InputOutput):
                found = child
            walk(child)

    walk(root)
    return found


def top_level(x, window):
    """the window's ancestor that is a child of the root"""
    root = x.screen().root
    while (parent := window.query_tree().parent) != root:
        window = parent
    return window


def red_value(x):
    """the cube's red as a pixel of the screen's visual"""
    screen = x.screen()
    mask = next(v.red_mask for d in screen.allowed_depths for v in d.visuals
                if v.visual_id == screen.root_visual)
    shift = (mask & -mask).bit_length() - 1
    return (CUBE_RED >> (8 - bin(mask).count("1"))) << shift


@dataclass
class Picture:
    left: int
    top: int
    pixels: np.ndarray  # BLACK, RED or OTHER for each pixel, rows first
    when: float


def picture_values(x):
    """the program's window and its pixel values, rows first, or None"""
    window = picture_window(x)
    if window is None:
        return None
    try:
        image = window.get_image(0, 0, WIDTH, HEIGHT, X.ZPixmap, 0xFFFFFFFF)
    except error.XError:
        return None
    row_bytes = len(image.data) // HEIGHT
    kind = np.uint16 if row_bytes < WIDTH * 4 else np.uint32
    return window, np.frombuffer(image.data, kind).reshape(HEIGHT, -1)[:, :WIDTH] & 0xFFFFFF


def read_picture(x):
    """the program's picture, where it lies, and when it was read; or None"""
    seen = picture_values(x)
    when = time.monotonic()
    if seen is None:
        return None
    window, raw = seen
    try:
        at = x.screen().root.translate_coords(window, 0, 0)
    except error.XError:
        return None
    pixels = np.where(raw == 0, BLACK, np.where(raw == red_value(x), RED, OTHER))
    return Picture(at.x, at.y, pixels.astype(np.uint8), when)


def has_red(x):
    seen = picture_values(x)
    return seen is not None and bool((seen[1] == red_value(x)).any())


def glibc_positions(count):
    """where glibc's unseeded rand() puts the first stamps, row first"""
    libc = ctypes.CDLL("libc.so.6")
    libc.srand(1)
    return [(libc.rand() % HEIGHT, libc.rand() % WIDTH) for _ in range(count)]


# a red square with a black outline, as the benchmark's floor stamps
SQUARE = np.full((30, 30), BLACK, np.uint8)
SQUARE[1:-1, 1:-1] = RED


def stamps_shown(pixels, positions, stamp=BLOCK):
    """the one k for which the model after k stamps equals the pixels, or None"""
    model = np.full((HEIGHT, WIDTH), BLACK, np.uint8)
    wrong = int(np.count_nonzero(model != pixels))
    found = [0] if wrong == 0 else []
    for k, (row, column) in enumerate(positions, 1):
        area = (slice(row, row + 30), slice(column, column + 30))
        region, shown = model[area], pixels[area]
        block = stamp[:region.shape[0], :region.shape[1]]
        wrong -= int(np.count_nonzero(region != shown))
        np.copyto(region, block, where=block != CLEAR)
        wrong += int(np.count_nonzero(region != shown))
        if wrong == 0:
            found.append(k)
    return found[0] if len(found) == 1 else None


def stamps_on_screen(x, positions, stamp=BLOCK):
    """the stamps the picture shows now, or -1 where ten looks show no one
    count: Wine draws a frame in parts, and its window may be gone a moment
    while it switches"""
    for _ in range(10):
        shot = read_picture(x)
        k = stamps_shown(shot.pixels, positions, stamp) if shot else None
        if k is not None:
            return k
    return -1


# the monitors, the pointer and the program's processes

def layout(x):
    """the screen and every monitor as RandR has them, and the pointer's
    acceleration: what the end must give back"""
    root = x.screen().root
    geometry = root.get_geometry()
    text = [f"screen {geometry.width}x{geometry.height}"]
    if x.has_extension("RANDR"):
        resources = root.xrandr_get_screen_resources_current()
        for crtc in resources.crtcs:
            info = x.xrandr_get_crtc_info(crtc, resources.config_timestamp)
            if info.mode == 0 and not info.outputs:
                continue
            transform = x.xrandr_get_crtc_transform(crtc).current_transform
            text.append(f"crtc {crtc} mode {info.mode} {info.width}x{info.height}"
                        f"+{info.x}+{info.y} rotation {info.rotation} transform "
                        f"{sorted(transform._data.items())} outputs {list(info.outputs)}")
    control = x.get_pointer_control()
    text.append(f"acceleration {control.accel_num}/{control.accel_denom} "
                f"threshold {control.threshold}")
    return text


def lit_monitors(x):
    root = x.screen().root
    resources = root.xrandr_get_screen_resources_current()
    infos = [x.xrandr_get_crtc_info(c, resources.config_timestamp) for c in resources.crtcs]
    return [f"{i.width}x{i.height}+{i.x}+{i.y}" for i in infos if i.mode]


def prepare_desktop(server):
    """an unusual acceleration, which the library changes while it runs; the
    desktop as it then is"""
    server.x.change_pointer_control(accel=(7, 2), threshold=4)
    server.x.sync()
    return desktop(server)


def desktop(server):
    return layout(server.x) + window_places(server)


def desktop_back(server, before, seconds=2):
    """whether the monitors, the acceleration and every window come back
    within the seconds, as the guardian puts them back after the end, and
    the picture goes"""
    return wait_until(lambda: desktop(server) == before and picture_window(server.x) is None,
                      seconds)


def program_processes(name):
    """the live processes of the program on the named display"""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.readlink(f"/proc/{pid}/exe") != PROGRAM:
                continue
            with open(f"/proc/{pid}/environ", "rb") as environ:
                if f"DISPLAY={name}".encode() in environ.read().split(b"\0"):
                    found.append(int(pid))
        except OSError:
            pass
    return found


def shared_memory_of(program):
    """the System V segments that the program's process made and that are still
    there; a segment made before it started is another's, whose pid it got"""
    with open("/proc/sysvipc/shm") as table:
        return [line for line in table.readlines()[1:]
                if int(line.split()[4]) == program.pid
                and int(line.split()[13]) >= int(program.started)]


def move_pointer(x, to_x, to_y):
    x.xtest_fake_input(X.MotionNotify, x=to_x, y=to_y)
    x.sync()


def nudge_pointer(x, dx, dy):
    """a person's move by the given pixels"""
    x.xtest_fake_input(X.MotionNotify, detail=1, x=dx, y=dy)
    x.sync()


def grab_both(x):
    """the keyboard and the pointer, both or neither, as a locker takes them"""
    root = x.screen().root
    if root.grab_keyboard(False, X.GrabModeAsync, X.GrabModeAsync, X.CurrentTime):
        return False
    if root.grab_pointer(False, 0, X.GrabModeAsync, X.GrabModeAsync, X.NONE, X.NONE,
                         X.CurrentTime) == X.GrabSuccess:
        return True
    x.ungrab_keyboard(X.CurrentTime)
    x.sync()
    return False


def grabbed_elsewhere(x):
    """whether another client holds the keyboard and the pointer: each look a
    grab of our own that a locker may meet, so look seldom"""
    root = x.screen().root
    keyboard = root.grab_keyboard(False, X.GrabModeAsync, X.GrabModeAsync, X.CurrentTime)
    if keyboard == X.GrabSuccess:
        x.ungrab_keyboard(X.CurrentTime)
    pointer = root.grab_pointer(False, 0, X.GrabModeAsync, X.GrabModeAsync, X.NONE, X.NONE,
                                X.CurrentTime)
    if pointer == X.GrabSuccess:
        x.ungrab_pointer(X.CurrentTime)
    x.sync()
    return (keyboard in (X.AlreadyGrabbed, X.GrabFrozen),
            pointer in (X.AlreadyGrabbed, X.GrabFrozen))


def idle_time(x):
    """the server's idle time in seconds, and whether its screen saver is on"""
    info = x.screen().root.screensaver_query_info()
    return info.idle / 1000, info.state == 1


def hold(x, press, release, detail):
    """presses, holds a moment as a person does, and lets go"""
    x.xtest_fake_input(press, detail)
    x.sync()
    time.sleep(0.1)
    x.xtest_fake_input(release, detail)
    x.sync()


def hold_keys(x, names):
    for name in names:
        hold(x, X.KeyPress, X.KeyRelease, x.keysym_to_keycode(XK.string_to_keysym(name)))


def hold_buttons(x, buttons):
    for button in buttons:
        hold(x, X.ButtonPress, X.ButtonRelease, button)
