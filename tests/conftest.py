"""X servers as fixtures, the program on them, and what a person sees and does there."""
import contextlib
import ctypes
import json
import os
import resource
import select
import shutil
import signal
import subprocess
import time
from collections import namedtuple
from types import SimpleNamespace
from pathlib import Path

import dbusmock
import numpy as np
import pytest
from Xlib import X, XK, Xatom, Xutil, display, error
from Xlib.protocol import display as protocol_display
from Xlib.protocol import event as xevent


# python-xlib shares one table of extension event codes among connections, so
# two servers with other extensions garble each other's: each gets its own
def _connect_with_own_events(self, *args, _connect=protocol_display.Display.__init__, **kw):
    self.event_classes = xevent.event_class.copy()
    _connect(self, *args, **kw)


protocol_display.Display.__init__ = _connect_with_own_events

PROGRAM = os.path.realpath(os.environ.get(
    "CUBESAVER", Path(__file__).resolve().parent.parent / "build" / "cubesaver"))
DUMMY_MODULES = os.environ.get("CUBESAVER_XORG_MODULES", os.path.expanduser(
    "~/.cache/cubesaver/xf86-video-dummy-switching/modules"))
WORKER = int(os.environ.get("PYTEST_XDIST_WORKER", "gw0")[2:])

WIDTH, HEIGHT = 640, 480
STAMPS_PER_SECOND = 120
BLACK, RED, OTHER, CLEAR = 0, 1, 2, 3
# makecol(200, 0, 0) at 16 bits keeps 5 bits of red, which the library
# widens back to 8 as (r << 3) | (r >> 2)
CUBE_RED = (200 >> 3 << 3) | (200 >> 3 >> 2)
# a cube in a 30x30 block, black edges around red faces, below 8 clear rows:
# its top slanting back over 6 rows, then its front and its side to the right
BLOCK_ROWS = ["." * 30] * 8 + ["." * 6 + "#" * 16] + [
    "." * (5 - i) + "#" + "r" * 14 + "#" + "r" * i + "#" for i in range(6)] + [
    "#" * 15 + "r" * 6 + "#"] + ["#" + "r" * 13 + "#" + "r" * 6 + "#"] * 8 + [
    "#" + "r" * 13 + "#" + "r" * (5 - i) + "#" for i in range(5)] + ["#" * 16]
BLOCK = np.array([[{"#": BLACK, "r": RED, ".": CLEAR}[c] for c in row.ljust(30, ".")]
                  for row in BLOCK_ROWS], np.uint8)


# a kind of X server as a user has it: xvfb, xorg (which switches to 640x480),
# xorg_no_640 or weston (which places the window); its screen and monitors; xrandr's
# arguments that turn them from side by side; and a window manager (openbox with
# picom, or i3) over windows of every kind. --quick runs the cases on Xvfb and xorg_24
Server = namedtuple("Server", "kind width height depth monitors arrangement wm",
                    defaults=(24, 1, (), ""))
SERVERS = {
    "xvfb_640x480x16": Server("xvfb", 640, 480, 16),
    "xvfb_800x600": Server("xvfb", 800, 600),
    "xvfb_320x240": Server("xvfb", 320, 240, 16),
    "xorg_16": Server("xorg", 1024, 768, 16),
    "xorg_24": Server("xorg", 1024, 768),
    "xorg_two": Server("xorg", 2048, 768, monitors=2),
    "xorg_scaled_and_rotated": Server("xorg", 2304, 1152, monitors=2, arrangement=(
        "--output DUMMY0 --scale 1.5x1.5 --output DUMMY1 --rotate left --pos 1536x0".split())),
    "xorg_no_640": Server("xorg_no_640", 1024, 768),
    "xorg_two_openbox": Server("xorg", 2048, 768, monitors=2, wm="openbox"),
    # rootless Xwayland under weston nested on an Xvfb, whose pointer it gets
    "weston": Server("weston", 1024, 768),
    "xorg_two_i3": Server("xorg", 2048, 768, monitors=2, wm="i3"),
}
# the windows a person left, each of a kind a switch treats in its own way (inside, beyond
# x=640, larger than 640x480, maximised, on the second monitor): x, y, width, height,
# border (as Xt programs have before a window manager frames them), maximised
CLIENT_WINDOWS = [(100, 100, 300, 200, 1, False), (700, 200, 300, 200, 0, False),
                  (0, 0, 900, 620, 0, False), (200, 300, 300, 200, 0, True),
                  (1200, 300, 400, 300, 1, False)]
I3_CONFIG = ("# i3 config file (v4)\nfont pango:monospace 8\n"
             "bar {\n position bottom\n status_command while :; do echo up; sleep 5; done\n}\n")
MODES = ('Modeline "1024x768" 65.00 1024 1048 1184 1344 768 771 777 806 -hsync -vsync\n'
         'Modeline "800x600" 40.00 800 840 968 1056 600 601 605 628 +hsync +vsync\n'
         'Modeline "640x480" 25.175 640 656 752 800 480 490 492 525 -hsync -vsync\n'
         'Option "PreferredMode" "1024x768"\n')


def on(*names):
    """the statement below runs on each of the named servers"""
    return pytest.mark.parametrize("server", names, indirect=True)


def wait_until(holds, seconds, every=0.02):
    """whether holds() came true within the seconds"""
    deadline = time.monotonic() + seconds
    while not holds():
        if time.monotonic() > deadline:
            return False
        time.sleep(every)
    return True


def connect(name):
    """a connection that leaves X errors to the calls that meet them"""
    x = display.Display(name)
    x.set_error_handler(lambda *_: None)
    return x


def end_group(proc, seconds=5):
    """ends a process and everything it started in its group"""
    for sig in (signal.SIGTERM, signal.SIGKILL):
        with contextlib.suppress(ProcessLookupError):
            os.killpg(proc.pid, sig)
        with contextlib.suppress(subprocess.TimeoutExpired):
            return proc.wait(seconds)


def xorg_config(setup):
    """a dummy-driven Xorg; xorg_no_640's narrow sync ranges admit the desktop's mode alone"""
    sync = "5-1000\nVertRefresh 5-200" if setup.kind == "xorg" else "48-49\nVertRefresh 59.5-60.5"
    two = setup.monitors == 2
    monitor = f'Section "Monitor"\nIdentifier "{{}}"\nHorizSync {sync}\n{MODES}{{}}EndSection\n'
    # a monitor beyond the first needs room on the screen from the start
    return ('Section "ServerFlags"\nOption "AutoAddDevices" "false"\nOption "AutoEnableDevices" '
            '"false"\nOption "DontVTSwitch" "true"\nEndSection\nSection "Device"\n'
            'Identifier "dummy"\nDriver "dummy"\nVideoRam 16384\n'
            + 'Option "Monitor-DUMMY0" "left"\nOption "Monitor-DUMMY1" "right"\n' * two
            + "EndSection\n" + monitor.format("left", "")
            + monitor.format("right", 'Option "Enable" "true"\nOption "RightOf" "left"\n') * two
            + 'Section "Screen"\nIdentifier "screen"\nDevice "dummy"\nMonitor "left"\n'
            f'SubSection "Display"\nDepth {setup.depth}\nModes "1024x768" "800x600" "640x480"\n'
            f'Virtual {max(setup.width, 2048 * two)} {max(setup.height, 768)}\nEndSubSection\n'
            'EndSection\n')


def start_x_server(argv, log):
    """an X server in a process group of its own, and a connection to it, on a number of
    this worker's own: one that looks for a free number unlinks those in use"""
    name = ":" + str(next(n for n in range(100 + 100 * WORKER, 200 + 100 * WORKER)
                          if not os.path.exists(f"/tmp/.X{n}-lock")))
    with open(log, "wb") as out:
        proc = subprocess.Popen([argv[0], name, *argv[1:], "-nolisten", "tcp"],
                                stdin=subprocess.DEVNULL, stdout=out, stderr=out, process_group=0)
    connection = []

    def connected():
        with contextlib.suppress(error.DisplayError, error.ConnectionClosedError):
            connection.append(connect(name))
        return connection or proc.poll() is not None

    try:
        assert wait_until(connected, 30) and connection, \
            f"{argv[0]} did not start: {log.read_text()[-2000:]}"
    except BaseException:
        end_group(proc)
        raise
    return proc, name, connection[0]


@contextlib.contextmanager
def x_server(setup, tmp_path):
    """the server of the kind, with its monitors arranged and its desktop up"""
    # weston's own desktop is wider than its window, so that the pointer
    # starts outside and enters it as a hand brings it
    argv = ["Xvfb", "-screen", "0", f"{setup.width + 64 * (setup.kind == 'weston')}x"
            f"{setup.height}x{setup.depth}"]
    if setup.kind.startswith("xorg"):
        if os.getuid() != 0:
            pytest.skip("Xorg with the dummy driver starts only as root")
        (tmp_path / "xorg.conf").write_text(xorg_config(setup))
        (tmp_path / "conf.d").mkdir()
        argv = ["Xorg", "-config", str(tmp_path / "xorg.conf"), "-configdir",
                str(tmp_path / "conf.d"), "-noreset", "-logfile", str(tmp_path / "Xorg.log"),
                "-depth", str(setup.depth)]
    if setup.kind == "xorg":
        if not os.path.isdir(DUMMY_MODULES):
            pytest.skip("no switching dummy driver: script/build-dummy makes it")
        argv += ["-modulepath", DUMMY_MODULES + ",/usr/lib/xorg/modules"]
    proc, name, x = start_x_server(argv, tmp_path / "server.log")
    # hand: where a person moves and presses, a compositor's own desktop if
    # any; clients: the person's windows, on a connection of their own
    running = SimpleNamespace(setup=setup, name=name, proc=proc, x=x, dir=tmp_path, hand=x,
                              clients=None, windows=())
    try:
        if setup.kind == "weston":
            start_weston(running)
        if setup.arrangement:
            subprocess.run(["xrandr", "-d", name, "--fb", f"{setup.width}x{setup.height}",
                            *setup.arrangement], check=True)
        if setup.wm:
            start_desktop(running)
        yield running
    finally:
        end_group(proc)


@pytest.fixture
def server(request, tmp_path):
    with x_server(SERVERS[request.param], tmp_path) as running:
        yield running


def spawn(server, argv, env=None):
    """a helper (a locker, a watcher) in the server's process group, which ends with it"""
    with open(server.dir / "helpers.log", "ab") as out:
        return subprocess.Popen(argv, env=dict(os.environ, DISPLAY=server.name, **(env or {})),
                                stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                                process_group=server.proc.pid)


def start_weston(server):
    move_pointer(server.x, server.setup.width + 32, 100)
    (server.dir / "runtime").mkdir(mode=0o700)
    log = server.dir / "weston.log"
    spawn(server, ["weston", "--socket=wayland-cubesaver", f"--log={log}", "--idle-time=0",
                   f"--width={server.setup.width}", f"--height={server.setup.height}",
                   "--backend=x11-backend.so", "--use-pixman", "--xwayland"],
          {"XDG_RUNTIME_DIR": str(server.dir / "runtime")})
    listening = "xserver listening on display "
    assert wait_until(lambda: log.exists() and listening in log.read_text(), 30), \
        "weston did not start Xwayland"
    server.name = log.read_text().split(listening)[1].split()[0]
    server.x = connect(server.name)


def red_shown(server):
    """whether the cube's red shows on a compositor's desktop, however filtered"""
    image = server.hand.screen().root.get_image(0, 0, server.setup.width, server.setup.height,
                                                X.ZPixmap, 0xFFFFFFFF)
    pixels = np.frombuffer(image.data, np.uint8).reshape(-1, 4)
    return bool(((pixels[:, 2] > 150) & (pixels[:, 1] < 60) & (pixels[:, 0] < 60)).any())


def white_window(x, left, top, width, height, border=0, **attributes):
    return x.screen().root.create_window(left, top, width, height, border, x.screen().root_depth,
                                         background_pixel=x.screen().white_pixel, **attributes)


def flash_window(x):
    """another window for a moment, as makes a compositor repaint and hand over"""
    window = white_window(x, 0, 0, 50, 50)
    window.map()
    x.sync()
    time.sleep(0.5)
    window.destroy()
    x.sync()


def start_desktop(server):
    """windows of every kind, then a window manager that takes them over"""
    x = server.clients = connect(server.name)
    for index, (left, top, width, height, border, maximised) in enumerate(CLIENT_WINDOWS):
        if left + width > server.setup.width or top + height > server.setup.height:
            continue
        window = white_window(x, left, top, width, height, border)
        window.set_wm_normal_hints(flags=Xutil.USPosition | Xutil.USSize, x=left, y=top,
                                   width=width, height=height)
        window.set_wm_name(f"client {index}")
        window.set_wm_class("client", "Client")
        if maximised:
            window.change_property(x.intern_atom("_NET_WM_STATE"), Xatom.ATOM, 32,
                                   maximised_states(x))
        window.map()
        server.windows += (window,)
    x.sync()
    env = {name: str(server.dir) for name in ("HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR")}
    (server.dir / "i3.config").write_text(I3_CONFIG)
    spawn(server, ["openbox", "--sm-disable"] if server.setup.wm == "openbox"
          else ["i3", "-c", str(server.dir / "i3.config")], env)
    managing = x.intern_atom("_NET_SUPPORTING_WM_CHECK")
    assert wait_until(lambda: x.screen().root.get_full_property(managing, 0), 30), "no manager"
    if server.setup.wm == "openbox":
        spawn(server, ["picom", "--backend", "xrender", "--config", "/dev/null"], env)
        assert wait_until(lambda: x.get_selection_owner(x.intern_atom("_NET_WM_CM_S0")), 30)
    # managed once framed and shown, and settled where the manager puts them
    wm_state = x.intern_atom("WM_STATE")
    assert wait_until(lambda: all(w.get_full_property(wm_state, 0) for w in server.windows), 30)
    if server.setup.wm == "i3":
        # workspace 1 on the first monitor, 2 with the last window on the
        # second, and the focus there
        i3_msg(server, '[title="client [0-3]"] move container to workspace 1; [title="client 4"] '
               "move container to workspace 2; workspace 1; move workspace to output DUMMY0; "
               "workspace 2; move workspace to output DUMMY1")
    places = [None]
    wait_until(lambda: places.append(window_places(server)) or places[-1] == places[-2], 10, 0.3)


def i3_msg(server, *args):
    return subprocess.run(["i3-msg", *args], env=dict(os.environ, DISPLAY=server.name),
                          check=True, capture_output=True, text=True).stdout


def maximised_states(x):
    return [x.intern_atom(f"_NET_WM_STATE_MAXIMIZED_{way}") for way in ("VERT", "HORZ")]


def window_places(server):
    """where each of the person's windows stands, and whether it shows"""
    x, places = server.clients, []
    for window in server.windows:
        try:
            g, at = window.get_geometry(), x.screen().root.translate_coords(window, 0, 0)
            states = window.get_full_property(x.intern_atom("_NET_WM_STATE"), Xatom.ATOM)
            hidden = window.get_attributes().map_state != X.IsViewable
        except error.XError:
            places.append("gone")
            continue
        maximised = states is not None and set(maximised_states(x)) <= set(states.value)
        places.append(f"{g.width}x{g.height}+{at.x}+{at.y}" + " maximised" * maximised
                      + " hidden" * hidden)
    return places


class Program:
    """the program started on a display, its streams in files"""

    def __init__(self, display_name, tmp_path, args=(), stderr="file", env=None, core=None,
                 program=PROGRAM):
        self.out, self.err = (tmp_path / f"{time.monotonic_ns()}.{n}" for n in ("out", "err"))
        environment = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "XAUTHORITY")}
        environment.update({"DISPLAY": display_name} if display_name else {}, **(env or {}))
        # as a session manager may start it: stderr closed, or a pipe no one reads
        command = ["sh", "-c", 'exec "$@" 2>&-', "sh"] * (stderr == "closed") + [program, *args]
        unread, pipe = os.pipe()
        os.close(unread)
        with open(self.out, "wb") as out, open(self.err, "wb") as err:
            self.proc = subprocess.Popen(
                command, env=environment, cwd=tmp_path, stdin=subprocess.DEVNULL, stdout=out,
                stderr=pipe if stderr == "broken_pipe" else err,
                preexec_fn=core is not None and (lambda: resource.setrlimit(
                    resource.RLIMIT_CORE, (core, resource.RLIM_INFINITY))) or None)
        os.close(pipe)
        self.pid, self.started, self.status = self.proc.pid, time.time(), None

    def wait(self, seconds):
        """the wait status once it has ended, or None while it still runs"""
        if self.status is None:
            ended = os.pidfd_open(self.pid)
            select.select([ended], [], [], seconds)
            os.close(ended)
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                self.status, self.proc.returncode = status, os.waitstatus_to_exitcode(status)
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
        started.append(Program(server.name, tmp_path, args, **options))
        # wine takes seconds, which a look every few milliseconds at the whole
        # picture would slow down
        assert wait_until(lambda: has_red(server.x), 40), "nothing drawn on the screen"
        # a compositor shows it once it repaints, as another window makes it do
        if server.hand is not server.x and not wait_until(lambda: red_shown(server), 2):
            flash_window(server.x)
            assert wait_until(lambda: red_shown(server), 18), "the compositor does not show it"
        return started[-1]

    yield start_stamping
    for program in started:
        program.stop()


LOCKERS = {"i3lock": "i3lock --nofork", "slock": "slock", "xsecurelock": "xsecurelock"}


def locker_command(server, locker):
    """a locker as a session starts it, through a script that notes each start"""
    program = LOCKERS[locker]
    if locker == "slock":
        # a copy, as the installed file carries a capability a process here may not take
        program = shutil.copy("/usr/bin/slock", server.dir)
    script = server.dir / f"{locker}.sh"
    script.write_text(f"#!/bin/sh\necho $$ >>{server.dir}/lockers\nexec {program}\n")
    script.chmod(0o755)
    return str(script)


def lockers_started(server):
    path = server.dir / "lockers"
    return len(path.read_text().split()) if path.exists() else 0


OWN_SESSION, OTHER_SESSION = (f"/org/freedesktop/login1/session/{n}" for n in "12")


@contextlib.contextmanager
def private_logind():
    """dbusmock's logind on a bus of its own: a session every process is in, and another's"""
    bus, address = dbusmock.DBusTestCase.start_dbus()
    os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = address
    daemon, mock = dbusmock.DBusTestCase.spawn_server_template(
        "logind", {}, stdout=subprocess.DEVNULL)
    mocked = dict(dbus_interface=dbusmock.MOCK_IFACE)
    mock.AddSession("1", "seat0", os.getuid(), "root", True, **mocked)
    mock.AddSession("2", "seat1", 4242, "another", True, **mocked)
    mock.AddMethod("org.freedesktop.login1.Manager", "GetSessionByPID", "u", "o",
                   f'ret = "{OWN_SESSION}"', **mocked)
    system = dbusmock.DBusTestCase.get_dbus(True)

    def tell(news):
        """lock, locked_hint (as lock screens set it), other_ either, sleep, wake"""
        if news in ("sleep", "wake"):
            return mock.EmitSignal("org.freedesktop.login1.Manager", "PrepareForSleep", "b",
                                   [news == "sleep"], **mocked)
        session = system.get_object("org.freedesktop.login1",
                                    OTHER_SESSION if "other" in news else OWN_SESSION)
        if "hint" in news:
            return session.SetLockedHint(True, dbus_interface="org.freedesktop.login1.Session")
        return session.Lock(dbus_interface="org.freedesktop.login1.Session")

    try:
        yield SimpleNamespace(address=address, tell=tell, calls=lambda method: [
            call for call in mock.GetCalls(**mocked) if call[1] == method])
    finally:
        daemon.kill()
        daemon.wait()
        dbusmock.DBusTestCase.stop_dbus(bus)
        del os.environ["DBUS_SYSTEM_BUS_ADDRESS"]


@pytest.fixture
def logind():
    with private_logind() as running:
        yield running


# what shows

def picture_window(x):
    """the innermost viewable window of the picture's size below a top level"""
    root, found = x.screen().root, []

    def walk(parent):
        with contextlib.suppress(error.XError):
            for child in parent.query_tree().children:
                with contextlib.suppress(error.XError):
                    a = child.get_attributes()
                    if a.map_state == X.IsViewable:
                        g = child.get_geometry()
                        if parent != root and (g.width, g.height) == (WIDTH, HEIGHT) \
                                and a.win_class == X.InputOutput:
                            found.append(child)
                        walk(child)

    walk(root)
    return found[-1] if found else None


def top_level(x, window):
    """the window's ancestor that is a child of the root"""
    while (parent := window.query_tree().parent) != x.screen().root:
        window = parent
    return window


def over_place(x, left, top, parent=None):
    """(window, attributes, geometry) of those shown over the picture, topmost first"""
    found = []
    for window in reversed((parent or x.screen().root).query_tree().children):
        with contextlib.suppress(error.XError):
            a, g = window.get_attributes(), window.get_geometry()
            if (a.map_state == X.IsViewable and g.x < left + WIDTH and g.y < top + HEIGHT
                    and g.x + g.width > left and g.y + g.height > top):
                found.append((window, a, g))
    return found


def red_value(x):
    """the cube's red as a pixel of the screen's visual"""
    screen = x.screen()
    mask = next(v.red_mask for d in screen.allowed_depths for v in d.visuals
                if v.visual_id == screen.root_visual)
    return (CUBE_RED >> (8 - bin(mask).count("1"))) << ((mask & -mask).bit_length() - 1)


# pixels: BLACK, RED or OTHER for each, rows first
Picture = namedtuple("Picture", "left top pixels when")


def picture_values(x):
    """the program's window and its pixel values, rows first, or None"""
    window = picture_window(x)
    with contextlib.suppress(error.XError, AttributeError):
        image = window.get_image(0, 0, WIDTH, HEIGHT, X.ZPixmap, 0xFFFFFFFF)
        kind = np.uint16 if len(image.data) < WIDTH * HEIGHT * 4 else np.uint32
        return window, np.frombuffer(image.data, kind).reshape(HEIGHT, -1)[:, :WIDTH] & 0xFFFFFF


def read_picture(x):
    """the program's picture, where it lies, and when it was read; or None"""
    seen, when = picture_values(x), time.monotonic()
    with contextlib.suppress(error.XError, TypeError):
        at = x.screen().root.translate_coords(seen[0], 0, 0)
        pixels = np.where(seen[1] == 0, BLACK, np.where(seen[1] == red_value(x), RED, OTHER))
        return Picture(at.x, at.y, pixels.astype(np.uint8), when)


def has_red(x):
    seen = picture_values(x)
    return seen is not None and bool((seen[1] == red_value(x)).any())


def glibc_positions(count):
    """where glibc's unseeded rand() puts the first stamps, row first"""
    libc = ctypes.CDLL("libc.so.6")
    libc.srand(1)
    return [(libc.rand() % HEIGHT, libc.rand() % WIDTH) for _ in range(count)]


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


POSITIONS = glibc_positions(20 * 240)


def least_lagging(x, positions=POSITIONS):
    """of pictures over more than a time slice, the one furthest along: (stamps, when)"""
    best = None
    for _ in range(8):
        shot = read_picture(x)
        k = stamps_shown(shot.pixels, positions) if shot else None
        if k is not None and (best is None or k - STAMPS_PER_SECOND * shot.when
                              > best[0] - STAMPS_PER_SECOND * best[1]):
            best = (k, shot.when)
        time.sleep(0.02)
    return best


def still_stamping(x, positions=POSITIONS, seconds=5, more=0):
    """whether a later picture shows more stamps than the one now"""
    first = least_lagging(x, positions)
    return first is not None and wait_until(
        lambda: (least_lagging(x, positions) or (-1,))[0] > first[0] + more, seconds, 0)


# the monitors, the pointer, the keys and the program's processes

def layout(x):
    """the screen, every monitor and the pointer's acceleration"""
    root = x.screen().root
    text = [f"screen {root.get_geometry().width}x{root.get_geometry().height}"]
    resources = root.xrandr_get_screen_resources_current()
    for crtc in resources.crtcs:
        info = x.xrandr_get_crtc_info(crtc, resources.config_timestamp)
        if info.mode or info.outputs:
            transform = x.xrandr_get_crtc_transform(crtc).current_transform
            text.append(f"crtc {crtc} mode {info.mode} {info.width}x{info.height}+{info.x}+"
                        f"{info.y} rotation {info.rotation} transform "
                        f"{sorted(transform._data.items())} outputs {list(info.outputs)}")
    control = x.get_pointer_control()
    return text + [f"acceleration {control.accel_num}/{control.accel_denom} "
                   f"threshold {control.threshold}"]


def prepare_desktop(server):
    """an acceleration the library changes while it runs; the desktop then"""
    server.x.change_pointer_control(accel=(7, 2), threshold=4)
    server.x.sync()
    return desktop(server)


def desktop(server):
    """the monitors, the acceleration, every window's place and i3's workspaces"""
    i3 = json.loads(i3_msg(server, "-t", "get_workspaces")) if server.setup.wm == "i3" else []
    return layout(server.x) + window_places(server) + sorted(
        f"workspace {w['name']} on {w['output']} visible {w['visible']} focused {w['focused']}"
        for w in i3)


def desktop_back(server, before, seconds=2):
    """whether the desktop comes back within the seconds, the picture gone"""
    return wait_until(lambda: desktop(server) == before and picture_window(server.x) is None,
                      seconds)


def program_processes(name):
    """the live processes of the program on the named display"""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        with contextlib.suppress(OSError):
            if (os.readlink(f"/proc/{pid}/exe") == PROGRAM and f"DISPLAY={name}".encode()
                    in Path(f"/proc/{pid}/environ").read_bytes().split(b"\0")):
                found.append(int(pid))
    return found


def shared_memory_of(program):
    """its process's shared memory left; one from before it started is another's pid's"""
    rows = [line.split() for line in Path("/proc/sysvipc/shm").read_text().splitlines()[1:]]
    return [row for row in rows if int(row[4]) == program.pid
            and int(row[13]) >= int(program.started)]


def move_pointer(x, to_x, to_y):
    x.xtest_fake_input(X.MotionNotify, x=to_x, y=to_y)
    x.sync()


def nudge_pointer(x, dx, dy):
    """a person's move by the given pixels"""
    x.xtest_fake_input(X.MotionNotify, detail=1, x=dx, y=dy)
    x.sync()


def grab(x):
    """the keyboard's and the pointer's grab status, as a locker takes them"""
    root = x.screen().root
    return (root.grab_keyboard(False, X.GrabModeAsync, X.GrabModeAsync, X.CurrentTime),
            root.grab_pointer(False, 0, X.GrabModeAsync, X.GrabModeAsync, X.NONE, X.NONE,
                              X.CurrentTime))


def ungrab(x):
    x.ungrab_keyboard(X.CurrentTime)
    x.ungrab_pointer(X.CurrentTime)
    x.sync()


def grab_both(x):
    """the keyboard and the pointer, both or neither"""
    return grab(x) == (X.GrabSuccess, X.GrabSuccess) or ungrab(x)


def grabbed_elsewhere(x):
    """whether another holds keyboard and pointer; look seldom, as a locker meets the look"""
    held = tuple(status in (X.AlreadyGrabbed, X.GrabFrozen) for status in grab(x))
    ungrab(x)
    return held


def idle_time(x):
    """the server's idle time in seconds, and whether its screen saver is on"""
    info = x.screen().root.screensaver_query_info()
    return info.idle / 1000, info.state == 1


def press(x, keys=(), buttons=()):
    """presses each key (by name) and button a moment, as a person does"""
    for kind, detail in [(X.KeyPress, x.keysym_to_keycode(XK.string_to_keysym(key)))
                         for key in keys] + [(X.ButtonPress, button) for button in buttons]:
        x.xtest_fake_input(kind, detail)
        x.sync()
        time.sleep(0.1)
        x.xtest_fake_input(kind + 1, detail)  # its release
        x.sync()
