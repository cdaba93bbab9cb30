/*
 * Carries out queued HTTPS requests one at a time on a single worker thread and hands each result
 * to the listeners. Calling threads share the queue, the cancel list and the running flag with the
 * worker under the queue mutex; they wake it through a condition variable while it idles or
 * pauses, and through curl's own wakeup while a transfer polls. The request being carried out
 * stays in the queue, so the worker uses a copy and removes the entry by id afterwards. The
 * transfer's digest, output file and body buffer are members because curl's callbacks reach them
 * through the object pointer.
 */
#include "services/web_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <system_error>

#include "services/worker_thread.h"
#include "base/sha256_digest.h"
#include "base/text_utils.h"

namespace {

// A connect time-out and a stall also arrive as CURLE_OPERATION_TIMEDOUT, so they give 3, not 2.
// An HTTP error such as 404 is CURLE_OK here, since curl is not told to fail on it.
int32_t status_of(CURLcode code)
{
    switch (code) {
    case CURLE_OK:
        return 0;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_OPERATION_TIMEDOUT:
        return 3;
    case CURLE_COULDNT_CONNECT:
    case CURLE_REMOTE_ACCESS_DENIED:
        return 2;
    default:
        return -1;
    }
}

// Set by tests (0: the defaults).
std::atomic<long> test_manifest_timeout_ms{0};
std::atomic<long> test_stall_limit_s{0};
std::atomic<long> test_connect_timeout_ms{0};

template <typename T>
bool contains(const std::vector<T>& list, const T& value)
{
    return std::find(list.begin(), list.end(), value) != list.end();
}

} // namespace

// The values are read when perform sets up a transfer, so one already running keeps its limits.
// With (3000, 0) a manifest gets 3000 ms while the stall limit falls back to 60 s.
void ZTWeb::set_time_limits_for_test(long manifest_ms, long stall_s, long connect_ms)
{
    test_manifest_timeout_ms = manifest_ms;
    test_stall_limit_s = stall_s;
    test_connect_timeout_ms = connect_ms;
}

long ZTWeb::manifest_limit_ms()
{
    const long ms = test_manifest_timeout_ms;
    return ms > 0 ? ms : manifest_timeout_ms;
}

long ZTWeb::stall_limit_seconds()
{
    const long s = test_stall_limit_s;
    return s > 0 ? s : stall_limit_s;
}

long ZTWeb::connect_limit_ms()
{
    const long ms = test_connect_timeout_ms;
    return ms > 0 ? ms : connect_timeout_ms;
}

// The constructor is private, which rules out std::make_shared. A caller that still holds the
// pointer at exit keeps the object alive past the static holder.
std::shared_ptr<ZTWeb> ZTWeb::instance()
{
    static std::shared_ptr<ZTWeb> holder(new ZTWeb());
    return holder->shared_from_this();
}

ZTWeb::ZTWeb()
{
    curl_global_init(CURL_GLOBAL_ALL);
}

ZTWeb::~ZTWeb()
{
    if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id())
        stop();
    else if (worker_.joinable())
        worker_.detach();
    sha256_free(&sha_);
    curl_global_cleanup();
}

void ZTWeb::start()
{
    std::lock_guard<std::mutex> lock(queue_mutex_);
    if (worker_.joinable())
        return;
    // Set before the thread exists, or the loop in run could see false and end at once.
    running_ = true;
    worker_ = std::thread(&ZTWeb::run, this);
}

// The lock is released before the join, because the worker needs the same mutex to see the flag
// and to leave its loop.
void ZTWeb::stop()
{
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        running_ = false;
        // The wakeup cuts short the poll in perform; the notification below reaches a worker that
        // idles or pauses.
        if (multi_)
            curl_multi_wakeup(static_cast<CURLM*>(multi_));
        wake_.notify_all();
    }
    join_worker(worker_);
}

uint64_t ZTWeb::request(int32_t kind, FILE* output_file, const std::string& base, const std::string& path,
                        const std::string& post_body, const std::string& comment_a, const std::string& comment_b,
                        const std::string& product, const std::string& version, const std::string& comment_c,
                        const std::string& user, const std::string& password, const std::string& user_agent)
{
    Request r;
    r.output_file = output_file;
    r.kind = kind;
    r.url = path.empty() ? base : base + "/" + path;
    r.post_body = post_body;
    r.comment_a = comment_a;
    r.comment_b = comment_b;
    r.product = product;
    r.version = version;
    r.comment_c = comment_c;
    r.user = user;
    r.password = password;
    r.user_agent = user_agent;
    uint64_t id;
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        id = next_id_;
        // Wraps to 1, because 0 stands for no request in cancel, take_cancellations and run.
        next_id_ = next_id_ == UINT64_MAX ? 1 : next_id_ + 1;
        r.id = id;
        queue_.push_back(std::move(r));
    }
    wake_.notify_all();
    return id;
}

void ZTWeb::cancel(uint64_t id)
{
    if (id == 0)
        return;
    std::unique_lock<std::mutex> lock(queue_mutex_);
    cancel_list_.push_back(id);
    if (multi_)
        curl_multi_wakeup(static_cast<CURLM*>(multi_));
    wake_.notify_all();
    // The wait releases the mutex so that the worker can empty the list, which also ends the wait
    // for an id that is not queued. Called from a listener on the worker thread, it lasts the full
    // second, as the worker cannot take the list meanwhile.
    cancel_taken_.wait_for(lock, std::chrono::milliseconds(1000), [&] { return !contains(cancel_list_, id); });
}

void ZTWeb::add_listener(std::shared_ptr<IZTWeb> listener)
{
    listeners_.add(std::move(listener));
}

void ZTWeb::remove_listener(const std::shared_ptr<IZTWeb>& listener)
{
    listeners_.remove(listener);
}

std::vector<std::shared_ptr<IZTWeb>> ZTWeb::listener_copy()
{
    return listeners_.copy();
}

// A running request is still in the queue and is erased here too. With 1, 2 and 3 queued, 1 and 2
// cancelled and keep 1, only 3 remains and the result is true.
bool ZTWeb::take_cancellations(uint64_t keep)
{
    bool named = false;
    for (uint64_t id : cancel_list_) {
        named = named || (keep != 0 && id == keep);
        auto it = std::find_if(queue_.begin(), queue_.end(), [id](const Request& r) { return r.id == id; });
        if (it != queue_.end())
            queue_.erase(it);
    }
    cancel_list_.clear();
    cancel_taken_.notify_all();
    return named;
}

void ZTWeb::run()
{
    CURLM* multi = curl_multi_init();
    if (!multi)
        return;
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        // Published under the mutex, since stop and cancel read the pointer from other threads.
        multi_ = multi;
    }
    uint64_t done_id = 0;
    std::unique_lock<std::mutex> lock(queue_mutex_);
    while (running_) {
        // The request carried out is removed by its id: one cancelled while
        // it ran is gone already, and whatever stands first now is another.
        take_cancellations(0);
        if (done_id) {
            auto it = std::find_if(queue_.begin(), queue_.end(), [&](const Request& r) { return r.id == done_id; });
            if (it != queue_.end())
                queue_.erase(it);
            done_id = 0;
        }
        // One wait without a predicate is enough: after a cancellation or a spurious wakeup the
        // queue is still empty, and the loop starts again, taking the cancel list first.
        if (queue_.empty() && running_)
            wake_.wait(lock);
        if (!running_)
            break;
        if (queue_.empty())
            continue;
        // A copy, because other threads may append to the queue or erase this entry while the
        // transfer runs unlocked.
        Request request = queue_.front();

        // The pause in front of the request. Cancellations are taken at
        // once; one of this request drops it unreported, as it never ran.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_before_request_ms);
        bool dropped = false;
        while (running_ && !dropped) {
            // A new request also notifies, but the predicate keeps the pause going. Cancelling
            // another request is handled in the loop and the wait resumes with the same deadline,
            // so the pause is neither cut short nor extended.
            bool woken = wake_.wait_until(lock, deadline, [&] { return !running_ || !cancel_list_.empty(); });
            if (!woken)
                break;
            if (!cancel_list_.empty() && take_cancellations(request.id))
                dropped = true;
        }
        if (!running_)
            break;
        // take_cancellations has already erased the request; the next one computes its own
        // deadline and gets a full pause.
        if (dropped)
            continue;

        // perform locks this mutex itself, and callers must be able to queue, cancel and stop
        // during a transfer.
        lock.unlock();
        IZTWeb::Response response;
        perform(request, response);
        lock.lock();
        // After a stop the result is discarded, so the listeners hear nothing of the interrupted
        // transfer.
        if (!running_)
            break;
        done_id = request.id;
        // Listeners are called unlocked, as they may call request or cancel, which take the same
        // mutex.
        lock.unlock();
        for (const auto& listener : listener_copy())
            listener->web_reply(response);
        lock.lock();
    }
    queue_.clear();
    cancel_list_.clear();
    cancel_taken_.notify_all();
    // Cleared under the mutex before the handle is destroyed, so that stop and cancel cannot wake
    // a freed handle.
    multi_ = nullptr;
    lock.unlock();
    curl_multi_cleanup(multi);
}

// Runs one transfer on the worker thread, without the queue mutex held. The response starts with
// status -1, and each early return or failed step leaves it so.
void ZTWeb::perform(const Request& request, IZTWeb::Response& response)
{
    std::string agent = request.user_agent.empty()
                            ? compose_user_agent(request.product, request.version, request.comment_a,
                                                 request.comment_b, request.comment_c)
                            : request.user_agent;
    response = IZTWeb::Response{};
    response.id = request.id;
    response.kind = request.kind;

    CURL* easy = curl_easy_init();
    if (!easy || request.id == 0 || request.kind == 0) {
        if (easy)
            curl_easy_cleanup(easy);
        return;
    }
    body_.clear();
    output_ = request.output_file;
    if (sha256_begin(&sha_) != 0) {
        curl_easy_cleanup(easy);
        return;
    }

    char error_text[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    // HTTPS only, also where a redirect leads: the manifest and its digest
    // never travel in clear.
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    // Keeps libcurl from using signals for time-outs, which do not suit a process with several
    // threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_HEADER, 0L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, connect_limit_ms());
    // Any kind other than a download gets the total limit.
    if (request.kind != kind_download)
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, manifest_limit_ms());
    // No total limit for a download, but one that stops receiving ends.
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // Together with the limit of 1 byte per second, this ends a transfer whose speed stays below
    // that for the whole period.
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, stall_limit_seconds());
    if (!request.post_body.empty()) {
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        // curl does not copy the body, so the request must outlive the transfer. The explicit size
        // lets the body contain zero bytes.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.post_body.c_str());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.post_body.size()));
    }
    if (!request.user.empty() && !request.password.empty()) {
        curl_easy_setopt(easy, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
        curl_easy_setopt(easy, CURLOPT_USERNAME, request.user.c_str());
        curl_easy_setopt(easy, CURLOPT_PASSWORD, request.password.c_str());
    }
    curl_easy_setopt(easy, CURLOPT_USERAGENT, agent.c_str());
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 32L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    // Asks for an uncompressed reply, so that the digest and the written file cover the plain
    // content.
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "identity");
    if (output_) {
        curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &ZTWeb::on_progress);
        curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
    }
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &ZTWeb::on_write);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_text);

    auto* multi = static_cast<CURLM*>(multi_);
    bool failed = curl_multi_add_handle(multi, easy) != CURLM_OK;
    bool added = !failed;
    bool cancelled = false;
    bool stopped = false;
    int still_running = 0;
    while (!failed) {
        if (curl_multi_perform(multi, &still_running) != CURLM_OK) {
            failed = true;
            break;
        }
        // Waits at most 100 ms for traffic or a wakeup; once the transfer is over the poll is
        // skipped, so the end is not delayed.
        if (still_running && curl_multi_poll(multi, nullptr, 0, 100, nullptr) != CURLM_OK) {
            failed = true;
            break;
        }
        {
            std::lock_guard<std::mutex> lock(queue_mutex_);
            // This also serves cancellations of requests still queued behind this one. Because it
            // is checked before the end of the transfer, a cancellation that arrives just as the
            // last byte does still gives status 1.
            cancelled = !cancel_list_.empty() && take_cancellations(request.id);
            stopped = !running_;
        }
        if (cancelled || stopped || !still_running)
            break;
    }

    if (cancelled) {
        response.status = 1;
    } else if (!failed && !stopped) {
        int left = 0;
        bool done = false;
        CURLcode result = CURLE_OK;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
                done = true;
                result = msg->data.result;
            }
        }
        if (done) {
            response.status = status_of(result);
            // The code stays 0 for a failed transfer, even if the server's headers had already
            // arrived.
            if (result == CURLE_OK) {
                long code = 0;
                curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
                response.response_code = code;
            }
        }
    }
    // The easy handle must leave the multi handle before it is cleaned up; the multi handle stays
    // for the next request.
    if (added)
        curl_multi_remove_handle(multi, easy);
    curl_easy_cleanup(easy);
    // Taken for failed and cancelled transfers too, over the bytes received until then.
    response.sha256 = sha256_hex(&sha_);
    sha256_free(&sha_);
    response.body.swap(body_);
    body_.clear();
    output_ = nullptr;
}

// Returning fewer bytes than were passed makes curl abort with a write error, which status_of
// turns into -1.
size_t ZTWeb::on_write(char* data, size_t size, size_t count, void* self)
{
    auto* web = static_cast<ZTWeb*>(self);
    size_t n = size * count;
    if (!web->sha_ || EVP_DigestUpdate(web->sha_, data, n) != 1)
        return 0;
    if (web->output_)
        return fwrite(data, 1, n, web->output_) == n ? n : 0;
    // Checked before appending, so a body of exactly 1048576 bytes passes and one more byte ends
    // the transfer.
    if (web->body_.size() + n > body_limit)
        return 0;
    web->body_.append(data, n);
    return n;
}

// curl calls this on the worker thread from within perform. The total is 0 while the size is
// unknown, and a non-zero return would abort the transfer.
int ZTWeb::on_progress(void* self, int64_t total, int64_t now, int64_t, int64_t)
{
    auto* web = static_cast<ZTWeb*>(self);
    for (const auto& listener : web->listener_copy())
        listener->web_progress(static_cast<uint64_t>(total), static_cast<uint64_t>(now));
    return 0;
}
