'''the system bus's services that the program, the lockers and the desktops talk
to, as a python3-dbusmock template on a private bus: logind (dbusmock's own
template) with one session, "1", of the desktop's user, that every process is
in, and another user's, "2"; and the display managers a lock screen asks:
LightDM's seat and session, which light-locker asks to show its greeter, and
GDM's manager, without which GNOME Shell makes no lock screen. The
parameters name the user and a file written once it is all in place'''
import dbus
import dbus.service
from dbusmock.templates import logind
# dbusmock takes the manager's methods from the template's own module
from dbusmock.templates.logind import (BUS_NAME, MAIN_IFACE, MAIN_OBJ, SYSTEM_BUS,  # noqa: F401
                                       AddSeat, AddSession, AddUser, Inhibit, ListInhibitors,
                                       ListSessions, ListUsers)

DISPLAY_MANAGER = '/org/freedesktop/DisplayManager'
# held for the life of the mock
names = []


def load(mock, parameters):
    logind.load(mock, parameters)
    user, uid = parameters['user'], parameters['uid']
    session = AddSession(mock, '1', 'seat0', uid, user, True)
    AddSession(mock, '2', 'seat1', uid + 1, 'another', True)
    mock.AddMethod(MAIN_IFACE, 'GetSessionByPID', 'u', 'o', f'ret = "{session}"')
    # "auto" and "self" name the caller's own, as kscreenlocker asks
    mock.AddMethod(MAIN_IFACE, 'GetSession', 's', 'o',
                   f'ret = "{session}" if args[0] in ("auto", "self") else '
                   '"/org/freedesktop/login1/session/" + args[0]')
    # GNOME Shell, started with no XDG_SESSION_ID, asks for its user's session
    mock.AddObject('/org/freedesktop/login1/user/self', 'org.freedesktop.login1.User',
                   {'Display': ('1', dbus.ObjectPath(session)), 'Name': user,
                    'UID': dbus.UInt32(uid),
                    'Sessions': dbus.Array([('1', dbus.ObjectPath(session))], signature='(so)')},
                   [])
    bus = mock.bus_name.get_bus()
    for name in ('org.freedesktop.DisplayManager', 'org.gnome.DisplayManager'):
        names.append(dbus.service.BusName(name, bus))
    mock.AddObject(DISPLAY_MANAGER + '/Seat0', 'org.freedesktop.DisplayManager.Seat',
                   {'CanSwitch': True, 'HasGuestAccount': False},
                   [('SwitchToGreeter', '', '', ''), ('Lock', '', '', '')])
    mock.AddObject(DISPLAY_MANAGER + '/Session0', 'org.freedesktop.DisplayManager.Session',
                   {'UserName': user, 'Seat': dbus.ObjectPath(DISPLAY_MANAGER + '/Seat0')},
                   [('Lock', '', '', '')])
    mock.AddObject('/org/gnome/DisplayManager/Manager', 'org.gnome.DisplayManager.Manager',
                   {'Version': '43.0'}, [('RegisterSession', 'a{sv}', '', '')])
    with open(parameters['ready'], 'w', encoding='utf-8') as ready:
        ready.write('ready\n')
