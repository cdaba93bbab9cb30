"""A stand-in for the GNOME session manager on the test's session bus: the
calls GTK 3 makes to register an application and to inhibit idling."""

BUS_NAME = 'org.gnome.SessionManager'
MAIN_OBJ = '/org/gnome/SessionManager'
MAIN_IFACE = 'org.gnome.SessionManager'
SYSTEM_BUS = False

CLIENT = '/org/gnome/SessionManager/Client1'


def load(mock, parameters):
    mock.AddMethods(MAIN_IFACE, [
        ('RegisterClient', 'ss', 'o', 'ret = "%s"' % CLIENT),
        ('UnregisterClient', 'o', '', ''),
        ('Inhibit', 'susu', 'u', 'ret = 7'),
        ('Uninhibit', 'u', '', ''),
        ('IsInhibited', 'u', 'b', 'ret = False'),
    ])
    mock.AddObject(CLIENT, 'org.gnome.SessionManager.ClientPrivate', {},
                   [('EndSessionResponse', 'bs', '', '')])
