// Two stream cores on the rig's bridge: this process's core in node 0's
// namespace, and the peer program's in node 1's.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core_fixture.h"
#include "peer/peer_process.h"
#include "peer/peer_protocol.h"
#include "test_support.h"

namespace peerfix {

class two_cores : public ::testing::Test {
protected:
    void SetUp() override
    {
        NETRIG_REQUIRE_ROOT();
        rig_ = std::make_unique<netrig::Rig>(2);
        ASSERT_TRUE(node_fixture::rig_up(*rig_));
        node_fixture::in_ns(*rig_, 0, [&] {
            netstream_node_config c = corefix::core_config(rig_->node(0), key_mode());
            ASSERT_EQ(netstream_core_create(&c), netresult_ok);
        });
        ASSERT_TRUE(local_.add({netstream_listen_peer, netstream_listen_state, netstream_listen_data}));
        netstream_listener a{peerproto::accept_all, {}};
        acceptor_ = netstream_add_stream_acceptor(&a);
        ASSERT_NE(acceptor_, 0u);
        node_fixture::in_ns(*rig_, 0, [&] { ASSERT_EQ(netstream_control(netstream_control_start), netresult_ok); });
        start_peer();
        // A loaded machine under a sanitizer may take many seconds to start
        // both sides: the waits are for a hang.
        ASSERT_TRUE(local_.wait_count(netstream_listen_peer, netstream_peer_up, 1)) << "no session came up";
        ASSERT_GE(peer_->wait_line("peer 0", corefix::Recorder::report_hang_ms), 0) << "the peer program saw no session";
        peer_id_ = local_.of(netstream_listen_peer).front().endpoint;
    }
    void TearDown() override
    {
        peer_.reset();
        local_.remove_all();
        if (acceptor_)
            netstream_remove_stream_acceptor(acceptor_);
        if (netstream_core_handle.load()) {
            if (rig_)
                node_fixture::in_ns(*rig_, 0, [&] { netstream_control(netstream_control_stop); });
            EXPECT_EQ(netstream_core_destroy_wait(), netresult_ok);
        }
        rig_.reset();
    }
    virtual int key_mode() const { return 1; }

    void start_peer()
    {
        peer_ = std::make_unique<peerproc::PeerProcess>(rig_->node(1).ns, NETSTREAM_PEER_PATH);
        ASSERT_TRUE(peer_->ok());
        peer_->send("start " + rig_->node(1).address + " " + std::to_string(key_mode()));
        const int i = peer_->wait_line("started", PEER_START_MS);
        ASSERT_GE(i, 0) << "the peer program did not answer its start";
        ASSERT_EQ(peer_->line(i), "started 0");
    }

    // Opens a stream from this side.
    int32_t open_local(uint8_t type, const char* name, uint32_t options = 0)
    {
        netstream_stream_desc d{};
        d.type = type;
        d.options = options;
        d.send_buffer = d.receive_buffer = peerproto::STREAM_BUFFER;
        d.min_rto_ms = peerproto::MIN_RTO_MS;
        d.max_rto_ms = peerproto::MAX_RTO_MS;
        d.bit_rate = 20000000;
        d.min_bit_rate = 1000000;
        d.max_bit_rate = 100000000;
        d.max_frame_rate = {60, 1};
        netxid_from_str(&d.name, name);
        return netstream_open_stream(&peer_id_, &d);
    }
    // Stream states this side reported for name, in order.
    std::vector<int32_t> states_of(const char* name)
    {
        std::vector<int32_t> out;
        for (const corefix::Report& r : local_.of(netstream_listen_state))
            if (netxid_compare_str(r.name.raw, name) == 0)
                out.push_back(r.code);
        return out;
    }
    bool wait_state(const char* name, int32_t state, int ms = corefix::Recorder::report_hang_ms)
    {
        return local_.wait(
            [&](const std::vector<corefix::Report>& rs) {
                for (const corefix::Report& r : rs)
                    if (r.table == netstream_listen_state && r.code == state &&
                        netxid_compare_str(r.name.raw, name) == 0)
                        return true;
                return false;
            },
            ms);
    }
    // Sends n pattern bytes on name from this side; the bytes taken.
    uint64_t send_local(const char* name, uint64_t n, int ms = 120000)
    {
        netxid nm = named(name);
        std::vector<uint8_t> chunk(256 * 1024);
        uint64_t offset = 0;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (offset < n && std::chrono::steady_clock::now() < until) {
            const uint64_t k = std::min<uint64_t>(chunk.size(), n - offset);
            peerproto::fill_pattern(chunk.data(), offset, k);
            uint64_t taken = k;
            if (netstream_send(&peer_id_, &nm, 0, chunk.data(), &taken) < 0)
                break;
            offset += taken;
            if (taken < k)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return offset;
    }
    // Data this side received on name: total bytes and bytes off the pattern.
    std::pair<uint64_t, uint64_t> received(const char* name)
    {
        uint64_t total = 0, bad = 0;
        for (const corefix::Report& r : local_.of(netstream_listen_data)) {
            if (netxid_compare_str(r.name.raw, name) != 0)
                continue;
            bad += peerproto::pattern_mismatches(r.bytes.data(), total, r.bytes.size());
            total += r.bytes.size();
        }
        return {total, bad};
    }
    // The peer program's last data line of name: total and bad bytes.
    std::pair<uint64_t, uint64_t> peer_received(const char* name)
    {
        std::pair<uint64_t, uint64_t> out{0, 0};
        for (const std::string& l : peer_->lines()) {
            auto w = peerproc::PeerProcess::words(l);
            if (w.size() == 5 && w[0] == "data" && w[1] == name) {
                out.first = std::stoull(w[3]);
                out.second += std::stoull(w[4]);
            }
        }
        return out;
    }
    // Waits until the peer program reported total bytes on name.
    // How long a transfer of megabytes may take before it is a hang: under
    // the sanitizers a busy machine gives both cores a small share of one.
    static constexpr int transfer_hang_ms = 240000;
    bool peer_wait_total(const std::string& name, uint64_t total, int ms = transfer_hang_ms)
    {
        return peer_->wait_for(
            [&](const std::string& l) {
                auto w = peerproc::PeerProcess::words(l);
                return w.size() == 5 && w[0] == "data" && w[1] == name && std::stoull(w[3]) >= total;
            },
            ms);
    }
    bool peer_has(const std::string& line, int ms = corefix::Recorder::report_hang_ms)
    {
        return peer_->wait_for([&](const std::string& l) { return l == line; }, ms);
    }

    std::unique_ptr<netrig::Rig> rig_;
    corefix::Recorder local_;
    std::unique_ptr<peerproc::PeerProcess> peer_;
    uint64_t acceptor_ = 0;
    netxid peer_id_{};
};

} // namespace peerfix
