// One copy of the application's services in the namespace it was started
// in: the daemon client with its core and the notification centre, driven
// over stdin and stdout. Commands: "name TEXT", "direction N", "avatar
// BYTES", "start", "stop", "quit". Event lines: "appeared NAME|SUFFIX
// STATUS", "property NAME FIELD LENGTH", "gone NAME", "started", "stopped".
#include <cstdarg>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include "admission_fixture.h"
#include "deam_recorder.h"
#include "netcrypto/crypto.h"
#include "services/center_notify.h"

namespace {

std::mutex out_lock;

void emit(const std::string& line)
{
    std::lock_guard<std::mutex> hold(out_lock);
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

std::string word(std::string text)
{
    for (char& c : text)
        if (c == ' ')
            c = '_';
    return text.empty() ? "-" : text;
}

class Printer : public IZTCenterNotify, public IZTDeam {
public:
    void node_appeared(ZTSession& s) override
    {
        emit("appeared " + word(s.display_name()) + "|" + word(s.display_suffix()) + " " + s.status());
    }
    void node_gone(ZTSession& s) override { emit("gone " + word(s.display_name())); }
    void node_property_changed(ZTSession& s, const uint8_t* field, const ZTBuffer& value) override
    {
        const std::string name(reinterpret_cast<const char*>(field), strnlen(reinterpret_cast<const char*>(field), 32));
        emit("property " + word(s.display_name()) + " " + name + " " + std::to_string(value.payload.size()));
    }
    void started() override { emit("started"); }
    void stopped() override { emit("stopped"); }
};

} // namespace

int main()
{
    const p2p_node_timing presence{5000, 100, 100, 100, 200};
    // Short timings: a copy that went silent expires after 3 s (it announces
    // every 100 ms).
    netstream_node_timing node = admission_fixture::fast_timing();
    node.expiry_ms = 3000;
    deam_set_node_timing(&presence, &node);
    auto deam = ZTDeam::instance();
    deam_set_engine_ops(&core_rig::stand_in_engine);
    auto center = ZTCenterNotify::instance();
    auto printer = std::make_shared<Printer>();
    center->add_listener(printer);
    deam->add_listener(printer);
    auto config = ZTConfig::instance();
    core_rig::fill_config(*config);
    config->avatar = ZTBuffer();
    netcrypto_random_bytes(config->instance_id.data(), config->instance_id.size());

    std::string line;
    while (std::getline(std::cin, line)) {
        const auto space = line.find(' ');
        const std::string command = line.substr(0, space);
        const std::string argument = space == std::string::npos ? "" : line.substr(space + 1);
        if (command == "name")
            config->user_id = core_rig::raw(argument);
        else if (command == "direction")
            config->binder_direction = std::stoi(argument);
        else if (command == "avatar")
            config->avatar = ZTBuffer(std::vector<uint8_t>(std::stoul(argument), 0x5A));
        else if (command == "start")
            deam->post_command(2);
        else if (command == "stop")
            deam->post_command(1);
        else if (command == "quit")
            break;
    }
    deam->post_command(1);
    deam->queue().stop();
    center->remove_listener(printer);
    ZTDeamProcessing::instance()->finalize();
    deam->finalize();
    return 0;
}
