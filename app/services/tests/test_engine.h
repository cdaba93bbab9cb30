// The engine's side of the engine control signal for in-process tests: a
// handler that records every call and answers as the test says.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "deam_host.h"
#include "runtime/netsignal.h"
#include "runtime/netxid.h"

namespace core_rig {

// The engine's side: records each call and answers as the test says.
class TestEngine {
public:
    struct Call {
        uint32_t code;
        std::vector<uint8_t> request;
        std::vector<uint8_t> answer_before; // the answer buffer as the caller preset it
        uint64_t answer_room;
    };
    // Writes into the answer buffer; returns the handler's result.
    using Answer = std::function<int32_t(const Call&, uint8_t* answer)>;

    TestEngine()
    {
        netxid_from_str(&signal_, ENGINE_CONTROL_SIGNAL);
        netsignal_create(&signal_);
        const netcallback_spec spec = netcallback_make(&TestEngine::on_call, this);
        id_ = netsignal_connect(&signal_, &spec);
    }
    ~TestEngine()
    {
        if (id_)
            netsignal_disconnect(&signal_, id_);
    }

    bool connected() const { return id_ != 0; }
    void answer(uint32_t code, Answer a) { answers_[code] = std::move(a); }
    std::vector<Call> calls()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    Call last(uint32_t code)
    {
        for (auto& c : calls())
            if (c.code == code)
                last_ = c;
        return last_;
    }

private:
    static int32_t on_call(uint32_t code, const void* data, uint64_t length, uint64_t a, uint64_t b, void** words)
    {
        auto* self = static_cast<TestEngine*>(words[0]);
        auto* answer = reinterpret_cast<uint8_t*>(a);
        const uint64_t room = b ? *reinterpret_cast<const uint64_t*>(b) : 0;
        Call call{code, {}, {}, room};
        const auto* p = static_cast<const uint8_t*>(data);
        call.request.assign(p, p + length);
        if (answer)
            call.answer_before.assign(answer, answer + room);
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->calls_.push_back(call);
        }
        auto it = self->answers_.find(code);
        return it == self->answers_.end() ? 0 : it->second(call, answer);
    }

    netxid signal_{};
    uint64_t id_ = 0;
    std::mutex mutex_;
    std::vector<Call> calls_;
    Call last_{};
    std::map<uint32_t, Answer> answers_;
};

} // namespace core_rig
