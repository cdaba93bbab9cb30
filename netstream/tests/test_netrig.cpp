// labels: network
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "rig/netns_rig.h"
#include "runtime/nethost.h"

namespace {

bool namespace_exists(const std::string& name)
{
    struct stat st;
    return stat(("/run/netns/" + name).c_str(), &st) == 0;
}

ino_t netns_inode(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

ino_t current_netns()
{
    return netns_inode("/proc/thread-self/ns/net");
}

std::string host_links()
{
    std::string out;
    netrig::run_command({"ip", "-o", "link", "show"}, &out);
    return out;
}

// Sends count datagrams of size bytes from node 0 to node 1 and counts what
// arrives within the time given after the last send.
struct Flow {
    netstream_udp_socket* tx = nullptr;
    netstream_udp_socket* rx = nullptr;
    uint32_t rx_address = 0;
    uint16_t rx_port = 0;

    explicit Flow(const netrig::Rig& rig)
    {
        {
            netrig::InNetns in(rig.node(0).ns);
            netudp_socket_open(&tx, rig.node(0).address_be, 0, 0);
        }
        netrig::InNetns in(rig.node(1).ns);
        netudp_socket_open(&rx, rig.node(1).address_be, 0, 0);
        if (!rx)
            return;
        netudp_socket_local(rx, &rx_address, &rx_port);
        // The whole burst waits in the receive buffer until run() reads it.
        int size = 2 << 20;
        setsockopt(rx->fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    ~Flow()
    {
        netudp_socket_close(&tx);
        netudp_socket_close(&rx);
    }
    bool ok() const { return tx && rx; }

    // Returns how many arrived; *refused counts sends the firewall refused.
    // Reads for settle_ms after sending, and on until at_least arrived (a
    // deadline only for a hang); *elapsed_ms is the time from the first
    // send to the last read.
    int run(int count, size_t size, int settle_ms, int* refused = nullptr, int at_least = 0,
            double* elapsed_ms = nullptr)
    {
        const auto began = std::chrono::steady_clock::now();
        netudp_datagram* out = nullptr;
        netudp_datagram* in = nullptr;
        netudp_datagram_create(&out, size);
        netudp_datagram_create(&in, 2048);
        int no = 0;
        for (int i = 0; i < count; ++i) {
            out->address = rx_address;
            out->port = rx_port;
            out->length = size;
            out->sent = 0;
            uint64_t errors = tx->transient_errors.load();
            int32_t rc;
            do {
                rc = netudp_exchange(tx, out, nullptr, 100000000);
            } while (rc == netresult_nothing_now && tx->transient_errors.load() == errors);
            if (rc == netresult_nothing_now)
                ++no;
        }
        int received = 0;
        // settle_ms < 0: read until every datagram that left has arrived (a
        // path without a rate limit loses nothing after the sender's
        // firewall), with a deadline only for a hang.
        const bool all = settle_ms < 0;
        const auto now = std::chrono::steady_clock::now();
        const auto until = now + std::chrono::milliseconds(all ? 0 : settle_ms);
        const auto hang = now + std::chrono::seconds(60);
        for (;;) {
            const auto t = std::chrono::steady_clock::now();
            const bool short_of = received < (all ? count - no : at_least);
            if (t > hang || (t >= until && !short_of))
                break;
            in->length = 2048;
            if (netudp_exchange(rx, nullptr, in, 10000000) == netresult_ok)
                ++received;
        }
        if (elapsed_ms)
            *elapsed_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
        netudp_datagram_destroy(&out);
        netudp_datagram_destroy(&in);
        if (refused)
            *refused = no;
        return received;
    }
};

} // namespace

TEST(netrig, makes_and_removes_namespaces_without_touching_the_host)
{
    NETRIG_REQUIRE_ROOT();
    std::string before = host_links();
    std::string hub, n0, n1;
    {
        netrig::Rig rig(2);
        ASSERT_TRUE(rig.ok()) << rig.error();
        hub = rig.hub();
        n0 = rig.node(0).ns;
        n1 = rig.node(1).ns;
        EXPECT_NE(std::string::npos, hub.find(std::to_string(getpid())));
        EXPECT_TRUE(namespace_exists(hub));
        EXPECT_TRUE(namespace_exists(n0));
        EXPECT_TRUE(namespace_exists(n1));
        EXPECT_EQ("10.77.0.2", rig.node(1).address);
        EXPECT_EQ(before, host_links()) << "no interface may appear in the machine's own namespace";
        std::string out;
        ASSERT_TRUE(rig.exec_in(0, {"ip", "-o", "-4", "addr", "show", "dev", "veth0"}, &out));
        EXPECT_NE(std::string::npos, out.find("10.77.0.1/24")) << out;
        EXPECT_NE(std::string::npos, out.find("brd 10.77.0.255")) << out;
        ASSERT_TRUE(rig.exec_in(1, {"ip", "-o", "link", "show", "dev", "lo"}, &out));
        EXPECT_NE(std::string::npos, out.find("UP")) << out;
    }
    EXPECT_FALSE(namespace_exists(hub));
    EXPECT_FALSE(namespace_exists(n0));
    EXPECT_FALSE(namespace_exists(n1));
    EXPECT_EQ(before, host_links());
}

TEST(netrig, code_runs_inside_the_namespace)
{
    NETRIG_REQUIRE_ROOT();
    netrig::Rig rig(1);
    ASSERT_TRUE(rig.ok()) << rig.error();
    const ino_t home = current_netns();
    const ino_t target = netns_inode("/run/netns/" + rig.node(0).ns);
    ASSERT_NE(0u, target);
    ASSERT_NE(home, target);
    {
        netrig::InNetns in(rig.node(0).ns);
        ASSERT_TRUE(in.ok());
        EXPECT_EQ(target, current_netns());
    }
    EXPECT_EQ(home, current_netns()) << "the thread is back home after the scope";

    ino_t seen = 0, seen_by_child_thread = 0;
    ASSERT_TRUE(rig.run_in(0, [&] {
        seen = current_netns();
        std::thread([&] { seen_by_child_thread = current_netns(); }).join();
    }));
    EXPECT_EQ(target, seen);
    EXPECT_EQ(target, seen_by_child_thread) << "threads started inside inherit the namespace";
    EXPECT_EQ(home, current_netns());

    EXPECT_EQ(7, rig.run_child(0, [&] { return current_netns() == target ? 7 : 1; }));
    EXPECT_EQ(-1, rig.run_child(5, [] { return 0; }));
    EXPECT_FALSE(rig.run_in(-1, [] {}));
    netrig::InNetns nowhere("vrig-no-such-namespace");
    EXPECT_FALSE(nowhere.ok());
    EXPECT_EQ(home, current_netns());
}

// Random loss drops about the share asked for; every drop is an EPERM the
// sender sees. 100 % blocks everything; clearing restores the path.
TEST(netrig, loss_rule_drops_a_share_of_the_datagrams)
{
    NETRIG_REQUIRE_ROOT();
    netrig::Rig rig(2);
    ASSERT_TRUE(rig.ok()) << rig.error();
    Flow flow(rig);
    ASSERT_TRUE(flow.ok());
    ASSERT_TRUE(rig.set_loss(0, 30)) << rig.error();
    int refused = 0;
    // Every datagram is either refused or arrives; reading waits for all
    // that left, however slowly they are read.
    int received = flow.run(400, 100, -1, &refused);
    EXPECT_EQ(400, received + refused) << received << " arrived, " << refused << " refused";
    // Refusals are binomial (400, 0.3): mean 120, standard deviation 9.2;
    // 60 and 180 lie 6.5 deviations out, a false failure about once in 10^10.
    EXPECT_GT(refused, 60);
    EXPECT_LT(refused, 180);

    ASSERT_TRUE(rig.set_loss(0, 100)) << rig.error();
    EXPECT_EQ(0, flow.run(20, 100, -1, &refused));
    EXPECT_EQ(20, refused);

    ASSERT_TRUE(rig.clear_impairments(0));
    EXPECT_EQ(50, flow.run(50, 100, -1, &refused));
    EXPECT_EQ(0, refused);
}

// A token bucket of 1 Mbit/s with 64 KiB burst passes its burst at once and
// then no more than the rate, however long the burst takes to send and read;
// without it everything arrives.
TEST(netrig, rate_limit_holds_back_a_burst)
{
    NETRIG_REQUIRE_ROOT();
    netrig::Rig rig(2);
    ASSERT_TRUE(rig.ok()) << rig.error();
    Flow flow(rig);
    ASSERT_TRUE(flow.ok());
    ASSERT_TRUE(rig.set_rate(0, "1mbit")) << rig.error();
    // A datagram of 1400 bytes is 1442 on the link: the 64 KiB burst is 45 of
    // them; 40 must come through at once.
    double elapsed_ms = 0;
    int limited = flow.run(100, 1400, 200, nullptr, 40, &elapsed_ms);
    EXPECT_GE(limited, 40);
    const double most = (65536.0 + 125000.0 * elapsed_ms / 1000.0) / 1442.0 + 1;
    EXPECT_LE(limited, most) << "within " << elapsed_ms << " ms the bucket passes at most " << most;
    ASSERT_TRUE(rig.clear_impairments(0));
    flow.run(0, 1400, 300); // what the bucket still held
    EXPECT_EQ(100, flow.run(100, 1400, -1));
}

// A test program killed by a signal takes its namespaces with it.
TEST(netrig, signal_removes_the_namespaces)
{
    NETRIG_REQUIRE_ROOT();
    int pipe_fds[2];
    ASSERT_EQ(0, pipe(pipe_fds));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(pipe_fds[0]);
        netrig::Rig rig(1);
        char ok = rig.ok() && namespace_exists(rig.node(0).ns) ? 'y' : 'n';
        if (write(pipe_fds[1], &ok, 1) != 1)
            _exit(3);
        raise(SIGTERM);
        _exit(2);
    }
    close(pipe_fds[1]);
    char ok = 0;
    ASSERT_EQ(1, read(pipe_fds[0], &ok, 1));
    close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_EQ('y', ok);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(SIGTERM, WTERMSIG(status));
    std::string prefix = "vrig" + std::to_string(pid) + "x";
    EXPECT_FALSE(namespace_exists(prefix + "0h"));
    EXPECT_FALSE(namespace_exists(prefix + "0n0"));
}

// Namespaces left by a process that died without cleaning up (SIGKILL) are
// removed by the next rig; those of live processes stay.
TEST(netrig, stale_namespaces_of_dead_processes_are_removed)
{
    NETRIG_REQUIRE_ROOT();
    pid_t dead = fork();
    ASSERT_GE(dead, 0);
    if (dead == 0)
        _exit(0);
    ASSERT_EQ(dead, waitpid(dead, nullptr, 0));
    // In a directory of the test's own: every test process's first rig
    // sweeps the machine's namespace directory too, and one running now
    // would take (or even unmake, while "ip netns add" makes it) a stale
    // namespace put there for this test.
    char directory[] = "/tmp/vrig-sweep-XXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    const std::string d = directory;
    const std::string stale = "vrig" + std::to_string(dead) + "x0h";
    const std::string alive = "vrig" + std::to_string(getpid()) + "x999h";
    const std::string other_naming = "vrig" + std::to_string(dead) + "y0h";
    for (const std::string& name : {stale, alive, other_naming, std::string("other")}) {
        std::FILE* f = std::fopen((d + "/" + name).c_str(), "w");
        ASSERT_NE(f, nullptr) << name;
        std::fclose(f);
    }
    // The dead process's namespace held by a bind mount, as "ip netns add"
    // makes it: the sweep unmounts it before it removes the file.
    const std::string stale_path = d + "/" + stale;
    ASSERT_EQ(mount("/proc/self/ns/net", stale_path.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    EXPECT_EQ(netrig::remove_stale_namespaces(directory), 1) << "only the dead process's namespace of the rig's naming";
    struct stat st {};
    EXPECT_NE(stat(stale_path.c_str(), &st), 0);
    umount2(stale_path.c_str(), MNT_DETACH);
    unlink(stale_path.c_str());
    for (const std::string& name : {alive, other_naming, std::string("other")}) {
        EXPECT_EQ(stat((d + "/" + name).c_str(), &st), 0) << name;
        unlink((d + "/" + name).c_str());
    }
    rmdir(directory);
}
