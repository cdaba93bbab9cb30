// The HTTP client of the update check and the update download.
//
// Requests are queued from the GUI thread and carried out one after the
// other on the client's worker thread with libcurl, HTTPS only (redirects
// included). Each request waits 3000 ms in front of the queue before it
// runs; the update check runs at most every 12 hours and a cancellation ends
// the wait at once. Every request carried out is reported to all listeners
// with the body (or, for a download into a file, nothing but the file), the
// HTTP code, a status and the SHA-256 of the received bytes.
#pragma once

#include <openssl/evp.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "services/listener_list.h"

class IZTWeb {
public:
    struct Response {
        uint64_t id = 0;
        int32_t kind = 0;
        // -1 failed (any other error, the client stopping, a request not
        //    carried out, a reply above 1 MiB read into memory)
        //  0 completed: response_code holds the server's HTTP status
        //  1 cancelled while it ran
        //  2 connection failed, or remote access denied
        //  3 host name not resolved, or timed out (45 s for a manifest; a
        //    download that receives nothing for 60 s)
        int32_t status = -1;
        int64_t response_code = 0;
        std::string body;   // empty for a download into a file
        std::string sha256; // 64 upper-case hex digits of every received byte
    };

    virtual ~IZTWeb() = default;
    // Both run on the client's worker thread.
    virtual void web_reply(const Response& response) {}
    virtual void web_progress(uint64_t total, uint64_t now) {}
};

class ZTWeb : public std::enable_shared_from_this<ZTWeb> {
public:
    // Request kinds.
    static constexpr int32_t kind_manifest = 1; // 45 s in all, reply read into memory
    static constexpr int32_t kind_download = 2; // no total limit

    // Pause in front of every request, in milliseconds.
    static constexpr int wait_before_request_ms = 3000;
    static constexpr long connect_timeout_ms = 15000;
    static constexpr long manifest_timeout_ms = 45000;
    // A transfer that receives nothing for this long ends with status 3.
    static constexpr long stall_limit_s = 60;
    // Largest reply read into memory.
    static constexpr size_t body_limit = 1024 * 1024;

    // The manifest's limit, the stall limit and the connection's limit of
    // the requests that start later (0: the defaults above): tests wait
    // seconds for what takes a minute, and tests of something else on a
    // busy machine wait for a hang, not for the limits a user waits.
    static void set_time_limits_for_test(long manifest_ms, long stall_s, long connect_ms = 0);
    // The limits in use.
    static long manifest_limit_ms();
    static long stall_limit_seconds();
    static long connect_limit_ms();

    // Process-wide; the first call initialises libcurl, which the object's
    // destruction at exit cleans up again.
    static std::shared_ptr<ZTWeb> instance();
    virtual ~ZTWeb();

    // Launches the worker; nothing when it runs already.
    void start();
    // Ends the worker: a waiting request is dropped without a reply, a
    // running transfer ends unreported, and the thread is joined (on the
    // worker itself: std::system_error).
    void stop();

    // Queues a request and returns its id (never 0). The url is the base
    // address, then "/" and the path when the path is not empty. A non-empty
    // post_body makes it a POST; user and password, when both are given,
    // basic authentication. The user agent is user_agent, or when that is
    // empty the one composed from product, version and the three comments.
    // With an output file the body goes into the file (owned and closed by
    // the caller) and progress is reported. Kind 0 is reported as failed
    // and never sent.
    uint64_t request(int32_t kind, FILE* output_file, const std::string& base, const std::string& path,
                     const std::string& post_body, const std::string& comment_a, const std::string& comment_b,
                     const std::string& product, const std::string& version, const std::string& comment_c,
                     const std::string& user, const std::string& password, const std::string& user_agent);

    // Drops a queued request without a reply, or ends the running one, which
    // is reported with status 1. Nothing for id 0. Returns once the worker
    // has taken the cancellation, or after 1000 ms.
    void cancel(uint64_t id);

    void add_listener(std::shared_ptr<IZTWeb> listener);
    // Removes the first entry of that pointer.
    void remove_listener(const std::shared_ptr<IZTWeb>& listener);

private:
    struct Request {
        FILE* output_file = nullptr;
        uint64_t id = 0;
        int32_t kind = 0;
        std::string url;
        std::string post_body;
        std::string comment_a;
        std::string comment_b;
        std::string product;
        std::string version;
        std::string comment_c;
        std::string user;
        std::string password;
        std::string user_agent;
    };

    ZTWeb();
    void run();
    void perform(const Request& request, IZTWeb::Response& response);
    // Under the queue mutex: removes the queued requests named in the cancel
    // list and empties it. True when `keep` (not 0) was among them.
    bool take_cancellations(uint64_t keep);
    std::vector<std::shared_ptr<IZTWeb>> listener_copy();

    static size_t on_write(char* data, size_t size, size_t count, void* self);
    static int on_progress(void* self, int64_t total, int64_t now, int64_t, int64_t);

    ZTListenerList<IZTWeb> listeners_;
    bool running_ = false; // guarded by queue_mutex_
    uint64_t next_id_ = 1;
    // The current transfer, touched only on the worker thread.
    EVP_MD_CTX* sha_ = nullptr;
    FILE* output_ = nullptr;
    std::string body_;

    std::vector<Request> queue_;
    std::vector<uint64_t> cancel_list_;
    std::thread worker_;
    std::mutex queue_mutex_;
    std::condition_variable wake_;
    std::condition_variable cancel_taken_;
    void* multi_ = nullptr; // the worker's multi handle while it exists (queue mutex)
};
