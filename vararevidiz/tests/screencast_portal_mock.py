'''A desktop's screen-share portal for tests (python3-dbusmock template).

org.freedesktop.portal.ScreenCast on org.freedesktop.portal.Desktop, with
Request objects that answer through their Response signal and Session
objects that can be closed from either side. OpenPipeWireRemote hands out
a new connection to a real PipeWire daemon.

Parameters:
  socket      the PipeWire daemon's socket path
  node        the node id Start grants (a monitor)
  width, height  the size Start reports
  cursor_modes   AvailableCursorModes (default 3: hidden and embedded)
  answer      "grant" (default); "cancel-select": SelectSources is
              cancelled by the user; "silent-select": SelectSources never
              answers

Test control (interface org.velmora.test.Portal on the main object):
  CloseSessions()  the portal closes every open session (Closed signal)
  Calls() -> a(sa{sv})  each request's method and options, in order
'''

import socket

import dbus
import dbus.service
from gi.repository import GLib

from dbusmock import mockobject

BUS_NAME = 'org.freedesktop.portal.Desktop'
MAIN_OBJ = '/org/freedesktop/portal/desktop'
MAIN_IFACE = 'org.freedesktop.portal.ScreenCast'
SYSTEM_BUS = False

REQUEST_IFACE = 'org.freedesktop.portal.Request'
SESSION_IFACE = 'org.freedesktop.portal.Session'
CONTROL_IFACE = 'org.velmora.test.Portal'


def load(mock, parameters):
    mock.params = dict(parameters)
    mock.sessions = {}
    mock.calls = []
    mock.tokens = 0
    mock.AddProperties(MAIN_IFACE, {
        'AvailableSourceTypes': dbus.UInt32(1),
        'AvailableCursorModes': dbus.UInt32(int(parameters.get('cursor_modes', 3))),
        'version': dbus.UInt32(4),
    })


def _sender_part(sender):
    return sender[1:].replace('.', '_')


def _request(mock, sender, options):
    token = str(options.get('handle_token', ''))
    if not token:
        mock.tokens += 1
        token = 'mock%d' % mock.tokens
    path = '%s/request/%s/%s' % (MAIN_OBJ, _sender_part(sender), token)
    if path not in mockobject.objects:
        mock.AddObject(path, REQUEST_IFACE, {}, [('Close', '', '', '')])
    return path


def _respond(path, code, results):
    def emit():
        mockobject.objects[path].EmitSignal(REQUEST_IFACE, 'Response', 'ua{sv}',
                                            [dbus.UInt32(code), dbus.Dictionary(results, signature='sv')])
        return False
    # After the method's reply, as a portal does.
    GLib.idle_add(emit)


def _record(mock, method, options):
    mock.calls.append((method, dbus.Dictionary(options, signature='sv')))


@dbus.service.method(MAIN_IFACE, in_signature='a{sv}', out_signature='o', sender_keyword='sender')
def CreateSession(self, options, sender=None):
    _record(self, 'CreateSession', options)
    path = _request(self, sender, options)
    session = '%s/session/%s/%s' % (MAIN_OBJ, _sender_part(sender), options['session_handle_token'])
    self.AddObject(session, SESSION_IFACE, {}, [('Close', '', '', '')])
    self.sessions[session] = {'sender': sender}
    _respond(path, 0, {'session_handle': dbus.String(session)})
    return path


@dbus.service.method(MAIN_IFACE, in_signature='oa{sv}', out_signature='o', sender_keyword='sender')
def SelectSources(self, session, options, sender=None):
    _record(self, 'SelectSources', options)
    path = _request(self, sender, options)
    answer = self.params.get('answer', 'grant')
    if answer == 'cancel-select':
        _respond(path, 1, {})
    elif answer != 'silent-select':
        _respond(path, 0, {})
    return path


@dbus.service.method(MAIN_IFACE, in_signature='osa{sv}', out_signature='o', sender_keyword='sender')
def Start(self, session, parent, options, sender=None):
    _record(self, 'Start', options)
    path = _request(self, sender, options)
    previous = ''
    for method, opts in self.calls:
        if method == 'SelectSources':
            previous = str(opts.get('restore_token', ''))
    stream = (dbus.UInt32(int(self.params['node'])),
              dbus.Dictionary({'position': dbus.Struct((dbus.Int32(0), dbus.Int32(0)), signature='ii'),
                               'size': dbus.Struct((dbus.Int32(int(self.params['width'])),
                                                    dbus.Int32(int(self.params['height']))), signature='ii'),
                               'source_type': dbus.UInt32(1)}, signature='sv'))
    # A new token each time; one that follows a restored session names it.
    token = 'restored-from-' + previous if previous else 'token-1'
    _respond(path, 0, {'streams': dbus.Array([stream], signature='(ua{sv})'),
                       'restore_token': dbus.String(token)})
    return path


@dbus.service.method(MAIN_IFACE, in_signature='oa{sv}', out_signature='h')
def OpenPipeWireRemote(self, session, options):
    _record(self, 'OpenPipeWireRemote', options)
    conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    conn.connect(self.params['socket'])
    fd = dbus.types.UnixFd(conn.fileno())  # a duplicate
    conn.close()
    return fd


@dbus.service.method(CONTROL_IFACE, in_signature='', out_signature='u')
def CloseSessions(self):
    closed = 0
    for session in list(self.sessions):
        obj = mockobject.objects.get(session)
        if obj is not None:
            obj.EmitSignal(SESSION_IFACE, 'Closed', 'a{sv}', [dbus.Dictionary({}, signature='sv')])
            closed += 1
        del self.sessions[session]
    return dbus.UInt32(closed)


@dbus.service.method(CONTROL_IFACE, in_signature='', out_signature='a(sa{sv})')
def Calls(self):
    return dbus.Array([dbus.Struct((m, o), signature='sa{sv}') for m, o in self.calls], signature='(sa{sv})')
