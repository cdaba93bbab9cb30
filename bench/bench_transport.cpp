// The cost of the transport's send path per datagram, next to a plain
// sendto of the same datagrams from a plain socket in the same namespace:
// one datagram per call and batches of 64, with no impairment stage ever made
// and with a stage made and then switched off (the send path must not get
// dearer for either). 200-byte datagrams go from one rig namespace to a
// socket in the other over the veth pair. Needs root; skipped otherwise.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>

#include <cstring>
#include <memory>
#include <vector>

#include "net/node.h"
#include "net/transport.h"
#include "netcrypto/crypto.h"
#include "platform/platform.h"
#include "platform/udp.h"
#include "rig/netns_rig.h"
#include "runtime/nethandle.h"
#include "runtime/nethost.h"
#include "runtime/netqueue.h"
#include "runtime/netruntime.h"
#include "runtime/nettable.h"

namespace {

constexpr size_t DATAGRAM = 200;
constexpr size_t BATCH = 64;

// A node on the first namespace's veth0 and a socket in the second one.
struct Setup {
    netrig::Rig rig{2};
    EVP_PKEY* key = nullptr;
    uint64_t node = 0;
    netstream_transport* transport = nullptr;
    int plain = -1;    // a plain socket beside the node
    int receiver = -1; // never read: the kernel drops what overflows
    uint32_t address = 0;
    uint16_t port = 0;
    std::vector<uint8_t> payload = std::vector<uint8_t>(DATAGRAM, 0x5A);
    std::vector<netqueue_entry> batch;

    bool open()
    {
        if (!rig.ok() || !(key = netcrypto_rsa_generate()))
            return false;
        rig.run_in(1, [&] {
            receiver = netplatform_udp_open(rig.node(1).address_be, 0, 0);
            netplatform_udp_local(receiver, &address, &port);
        });
        rig.run_in(0, [&] {
            plain = netplatform_udp_open(rig.node(0).address_be, 0, 0);
            netstream_node_config c{};
            c.group_base_port = NETSTREAM_GROUP_BASE_PORT;
            c.adapter_index = -1;
            c.key_capability = 0x3;
            c.flags = NETSTREAM_NODE_GROUP | NETSTREAM_NODE_ADMIT_HELLO | NETSTREAM_NODE_CONFIGURED;
            c.rsa_key = key;
            nethost_adapter* list = nullptr;
            // veth0 reports carrier a moment after the rig made it.
            for (int k = 0; k < 300 && !c.adapters[0].id[0]; ++k) {
                if (nethost_adapters_list(&list, 13) == 0)
                    for (nethost_adapter* a = list; a; a = a->next)
                        if (a->address == rig.node(0).address_be)
                            c.adapters[0] = *a;
                nethost_adapters_free(&list);
                if (!c.adapters[0].id[0])
                    netplatform_sleep_ms(10);
            }
            c.adapters[0].next = nullptr;
            node = netstream_node_create(&c);
        });
        if (!node || receiver < 0 || plain < 0)
            return false;
        auto* n = static_cast<netstream_node*>(nethandle_acquire(netstream_node_table(), node));
        if (!n)
            return false;
        nettable_item* it = nettable_next(n->transports, nullptr, 1);
        transport = it ? netstream_transport_of(it) : nullptr;
        if (it)
            nettable_release_reader(n->transports);
        nethandle_release(netstream_node_table(), node);
        netqueue_entry e{};
        e.type = address;
        e.subtype = port;
        e.payload = payload.data();
        e.length = payload.size();
        batch.assign(BATCH, e);
        return transport != nullptr;
    }

    ~Setup()
    {
        if (node)
            netstream_node_stop(node);
        netplatform_udp_close(plain);
        netplatform_udp_close(receiver);
        netcrypto_rsa_free(&key);
    }
};

// Runs body with a fresh runtime and rig; skips without root.
template <typename Body>
void with_setup(benchmark::State& state, Body body)
{
    if (!netrig::is_root()) {
        state.SkipWithError("needs root for network namespaces");
        return;
    }
    if (netruntime_init(0) != 0) {
        state.SkipWithError("runtime start failed");
        netruntime_term();
        return;
    }
    {
        auto setup = std::make_unique<Setup>();
        if (setup->open())
            body(*setup);
        else
            state.SkipWithError("rig, sockets or node");
    }
    netruntime_term();
}

void BM_PlainSendto(benchmark::State& state)
{
    const size_t n = static_cast<size_t>(state.range(0));
    with_setup(state, [&](Setup& s) {
        for (auto _ : state)
            for (size_t k = 0; k < n; ++k) {
                size_t sent = 0;
                netplatform_udp_send(s.plain, s.payload.data(), s.payload.size(), s.address, s.port, &sent);
            }
        state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
    });
}

void transport_send(benchmark::State& state, bool stage_made)
{
    const size_t n = static_cast<size_t>(state.range(0));
    with_setup(state, [&](Setup& s) {
        if (stage_made) {
            netimpair_config cfg{};
            cfg.delay_ms = 20;
            netstream_transport_impair(s.transport, &cfg);
            netstream_transport_impair(s.transport, nullptr);
        }
        for (auto _ : state)
            netstream_udp_send(s.transport, s.transport->unicast[0], s.batch.data(), n);
        state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
        if (s.transport->sent_count.load() == 0)
            state.SkipWithError("nothing left the transport");
    });
}

void BM_TransportSend_NoStage(benchmark::State& state)
{
    transport_send(state, false);
}

void BM_TransportSend_StageOff(benchmark::State& state)
{
    transport_send(state, true);
}

BENCHMARK(BM_PlainSendto)->Arg(1)->Arg(BATCH);
BENCHMARK(BM_TransportSend_NoStage)->Arg(1)->Arg(BATCH);
BENCHMARK(BM_TransportSend_StageOff)->Arg(1)->Arg(BATCH);

} // namespace

BENCHMARK_MAIN();
