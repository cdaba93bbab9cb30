'''The picture of a test screen as a PipeWire stream node: videotestsrc's
100 % colour bars into pipewiresink. Arguments: width, height, node name.
Each line "<width>x<height>" on standard input changes the size; the end of
the input ends the program.'''

import sys

import gi
gi.require_version('Gst', '1.0')
from gi.repository import GLib, Gst  # noqa: E402

Gst.init(None)
width, height, name = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
# pipewiresink 0.3.65 (Debian 12) as a node a desktop's screen would be:
# - not in "provide" mode: there the node drives the graph itself and never
#   gets a buffer back from its consumer, so it stops for good once its 16
#   buffers are out (the capture then saw at most 16 frames);
# - not with the sink's own buffers handed upstream: when its pool runs
#   empty videotestsrc is given no buffer and the program crashes
#   (GST_IS_BUFFER assertion, then a segmentation fault), which ends the
#   node in the middle of a capture. With the allocation query dropped the
#   sink copies each frame into a buffer it waits for.
# The daemon's own driver then runs the graph.
pipeline = Gst.parse_launch(
    'videotestsrc is-live=true pattern=smpte100 ! capsfilter name=size ! identity drop-allocation=true ! pipewiresink '
    f'stream-properties="p,media.class=Video/Source,node.name={name}"')
size = pipeline.get_by_name('size')


def resize(w, h):
    size.set_property('caps', Gst.Caps.from_string(f'video/x-raw,format=BGRx,width={w},height={h},framerate=30/1'))


resize(width, height)
pipeline.set_state(Gst.State.PLAYING)
loop = GLib.MainLoop()


def on_input(source, condition):
    line = sys.stdin.readline()
    if not line:
        loop.quit()
        return False
    w, h = line.strip().split('x')
    resize(int(w), int(h))
    return True


GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_input)
loop.run()
pipeline.set_state(Gst.State.NULL)
