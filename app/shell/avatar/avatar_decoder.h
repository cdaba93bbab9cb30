// Peers' pictures are decoded away from the GUI thread. A peer needs only
// an address and the network key, and the worst picture the header rules
// let through still costs its decoder tens of milliseconds: decoded on the
// GUI thread, pictures from enough peers would keep it busy whatever each
// window's pace allows. So one worker thread decodes every peer's picture,
// one at a time, and the windows draw what it finished:
//
// - picture() answers at once: the picture decoded from these very bytes
//   (shared by every window that shows the peer), or "not yet", when the
//   bytes are queued for the worker. An empty picture and one the header
//   rules refuse need no decoding and are answered at once, as refused.
// - Of a peer, only its newest bytes wait: newer bytes take the place of
//   those still waiting, so what waits is at most one picture per peer,
//   whatever the number of changes it sends. Peers are served in the order
//   they first asked.
// - A finished picture is handed over on the GUI thread (signal_decoded),
//   where the windows that show the peer draw it. A picture that finishes
//   after its peer was forgotten is dropped, and so is one that finishes
//   after the peer was asked about other bytes (the newest are drawn
//   already, or decoded next).
// - Decoded pictures are kept for the windows to draw again (a resize, a
//   theme); past a total of decoded_avatars_budget bytes the longest unused
//   ones are let go and decoded again when asked for.
//
// Thread: everything but the worker runs on the GUI thread (GLib's default
// main context); the worker only decodes.
#pragma once

#include <gdkmm/pixbuf.h>
#include <sigc++/signal.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "services/media_records.h"

// Bytes of decoded pictures kept for drawing again.
inline constexpr size_t decoded_avatars_budget = size_t(64) << 20;

class AvatarDecoder {
public:
    // Decodes a picture on the worker: decode_avatar_picture by default.
    using Decode = std::function<Glib::RefPtr<Gdk::Pixbuf>(const std::vector<uint8_t>& bytes)>;
    // The node's picture was decoded; empty when the decoder refused it.
    using Decoded = sigc::signal<void(const ZTRawName& node, const Glib::RefPtr<Gdk::Pixbuf>& picture)>;

    // The one the windows share.
    static AvatarDecoder& instance();

    AvatarDecoder();
    explicit AvatarDecoder(Decode decode);
    // Stops the worker.
    ~AvatarDecoder();
    AvatarDecoder(const AvatarDecoder&) = delete;
    AvatarDecoder& operator=(const AvatarDecoder&) = delete;

    struct Answer {
        bool ready = false;                 // false: being decoded, told by signal_decoded
        Glib::RefPtr<Gdk::Pixbuf> picture;  // when ready; empty when refused
    };
    // The picture of node decoded from bytes.
    Answer picture(const ZTRawName& node, const std::vector<uint8_t>& bytes);
    // The node is gone: its waiting bytes and its picture go, and a decoding
    // of its picture still running is dropped when it ends.
    void forget(const ZTRawName& node);
    Decoded& signal_decoded() { return decoded_; }

    // Ends the worker, after the decoding it runs; what waits is dropped and
    // nothing is told any more. The program's end calls it; later questions
    // are answered "not yet".
    void stop();

    // Tests: peers whose bytes wait for the worker (not the one it decodes).
    size_t waiting() const;

private:
    struct Worker;
    struct Peer {
        uint64_t epoch = 0;           // since when the node is known here
        size_t decoded_key = 0;       // the bytes `picture` was decoded from
        bool decoded = false;         // picture holds the decoding of decoded_key
        Glib::RefPtr<Gdk::Pixbuf> picture;
        size_t asked_key = 0;         // the newest bytes given to the worker
        bool asked = false;
        size_t newest_key = 0;        // the bytes last asked about
        uint64_t used = 0;            // when last answered, to let go the longest unused
    };

    void finished(const ZTRawName& node, uint64_t epoch, size_t key, const Glib::RefPtr<Gdk::Pixbuf>& picture);
    void keep_within_budget(const ZTRawName& kept);

    std::shared_ptr<Worker> worker_;
    std::map<ZTRawName, Peer> peers_;
    uint64_t epochs_ = 0;
    uint64_t uses_ = 0;
    size_t kept_bytes_ = 0;
    Decoded decoded_;
};
