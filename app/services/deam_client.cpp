/*
 * Brings the core up on first use and turns start and stop requests into service-control commands
 * that one worker thread runs in turn. post_command() queues an item on the caller's thread, and
 * on_item() takes it on the worker. For a start, start_framework() builds the record, publishes
 * codecs and node attributes, posts the command and waits for it; going online follows as a second
 * command. Listeners are told through notify(), and current_start_ is updated before they hear of
 * a start or a stop.
 */
#include "services/deam_client.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "deam_host.h"
#include "deam_service_control.h"
#include "deam_services_config.h"
#include "engine.h"
#include "mmfw_discovery.h"
#include "runtime/netblob.h"
#include "runtime/netmedia.h"
#include "runtime/netruntime.h"
#include "services/core_link.h"
#include "services/properties.h"
#include "services/session.h"

namespace {

// A start command carries the configuration it was posted with.
class ZTStartCommand : public ZTBuffer {
public:
    // The copy is const and belongs to the item, so later edits of ZTConfig do not reach a start
    // that is already queued.
    explicit ZTStartCommand(const ZTConfig& snapshot) : config(snapshot) { code = deam_command_start; }
    const ZTConfig config;
};

constexpr const char* default_system_name = "zeltra.system";

// Atomic because a test may set it on one thread while the worker reads it at the beginning of
// each wait.
std::atomic<uint64_t> start_wait_ms{deam_start_wait_ms};

void put_id(netxid& record, const ZTRawName& raw)
{
    std::memcpy(record.raw, raw.data(), raw.size());
    netxid_normalize(&record);
}

// A text into a fixed field: its first `size` bytes (no terminator then), or
// all of it zero-padded.
void put_text(char* field, size_t size, const std::string& text)
{
    // Writes only the bytes of the text. The padding is the zeros already in the field, so the
    // record must have been cleared before, as build_start_record() does.
    std::memcpy(field, text.data(), std::min(size, text.size()));
}

void put_interface(nethost_adapter& entry, const ZTInterfaceRecord& from)
{
    entry.flags = static_cast<uint32_t>(from.id);
    entry.address = from.address_a.address;
    entry.port = from.address_a.port;
    entry.mask = from.address_b.address;
    entry.mask_port = from.address_b.port;
    entry.broadcast = from.address_c.address;
    // The third port is the first word of the transport's reserved bytes.
    std::memcpy(entry.reserved, &from.address_c.port, sizeof from.address_c.port);
    put_text(entry.id, sizeof entry.id, from.name);
    put_text(entry.description, sizeof entry.description, from.description);
}

void publish_codecs(const ZTConfig& config)
{
    for (const auto* list : {&config.audio_codecs_a, &config.audio_codecs_b})
        for (ZTAudioCodecDescriptor d : *list) {
            // d is a copy, so clearing its tail from byte 848 on leaves the configuration's own
            // descriptor as it was.
            std::fill(d.begin() + 848, d.end(), 0);
            netcodec_publish_audio(d.data(), 0);
        }
    for (const auto* list : {&config.video_codecs_a, &config.video_codecs_b})
        for (ZTVideoCodecDescriptor d : *list) {
            // Only bytes 856 to 903 are cleared here; a video descriptor keeps what follows from
            // 904 on.
            std::fill(d.begin() + 856, d.begin() + 904, 0);
            netcodec_publish_video(d.data(), 0);
        }
}

// The four attributes of the local node, in the order the presence service
// announces them, then the seal. False when one of the first three or the
// seal fails.
bool set_node_attributes(const deam_services_config& record, const ZTConfig& config)
{
    deam_host* host = deam_host_current.load();
    if (!host)
        return false;
    // The old attributes go and the set is unsealed before new ones are written, so nothing of an
    // earlier start stays among them. When this function returns false, start_framework() posts no
    // start command.
    deam_attributes_clear(host);
    deam_attributes_unseal();
    const std::string direction = binder_direction_text(config.binder_direction);
    const std::string status = status_online_value;
    if (deam_attribute_set(node_userid_field, record.node.user_id.raw, NETXID_SIZE) != 0 ||
        deam_attribute_set(node_binder_direction_field, direction.data(), direction.size()) != 0 ||
        deam_attribute_set(node_status_field, status.data(), status.size()) != 0)
        return false;
    const auto& avatar = config.avatar.payload;
    deam_attribute_set(node_avatar_field, avatar.empty() ? nullptr : avatar.data(), avatar.size());
    return core_context_exists() && deam_attributes_seal() == 0;
}

// True when the services are in that state.
bool services_in(int32_t state)
{
    // No context means false for whatever state is asked, so a negated test also holds once the
    // context is gone.
    deam_context* context = deam_context_current.load();
    return context && context->state.load() == state;
}

} // namespace

void deam_client_set_start_wait_for_test(uint64_t ms)
{
    start_wait_ms.store(ms ? ms : deam_start_wait_ms);
}

std::string binder_direction_text(int32_t direction)
{
    // A value outside the three named directions gives the none text instead of an error, so the
    // node attribute has a text in every case.
    switch (direction) {
    case binder_direction_outgoing:
        return direction_outgoing_value;
    case binder_direction_incoming:
        return direction_incoming_value;
    case binder_direction_bidirectional:
        return direction_bidirectional_value;
    default:
        return direction_none_value;
    }
}

void apply_pipe_settings(const ZTConfig& c)
{
    property_set_int("frmwrk.aud.prov.pipe", 0, c.audio_provider_pipe);
    property_set_int("frmwrk.aud.cons.pipe", 0, c.audio_consumer_pipe);
    property_set_int("frmwrk.vid.prov.pipe", 0, c.video_provider_pipe);
    property_set_int("frmwrk.vid.cons.pipe", 0, c.video_consumer_pipe);
    // The row is the index of the stored value as well as of the table:
    // processing[1][video_provider_column] becomes entry 1 of "frmwrk.vid.prov.proc".
    for (int32_t row = 0; row < 2; ++row) {
        property_set_int("frmwrk.aud.prov.proc", row, c.processing[row][audio_provider_column]);
        property_set_int("frmwrk.aud.cons.proc", row, c.processing[row][audio_consumer_column]);
        property_set_int("frmwrk.vid.prov.proc", row, c.processing[row][video_provider_column]);
        property_set_int("frmwrk.vid.cons.proc", row, c.processing[row][video_consumer_column]);
    }
    // Screens through the desktop's portal (Wayland): the pointer as the
    // settings ask, and the token of the last share.
    mmfw_device_monitor_set_screencast(c.capture_pointer, c.screencast_token.c_str());
}

std::string screencast_token_now()
{
    return mmfw_device_monitor_restore_token();
}

void build_start_record(const ZTConfig& c, deam_services_config* r)
{
    // Must come first: put_text() and put_interface() leave the rest of their fields untouched,
    // and interface entries beyond the configured ones have to read as zero.
    std::memset(r, 0, sizeof *r);
    r->binder_direction = c.binder_direction;
    r->send_mask = c.streamer_role;
    r->receive_mask = c.viewer_role;
    r->node_flags = static_cast<uint32_t>(c.node_flags);
    r->delivery_roles = 3;
    r->media_role = 1;
    r->node_value = c.node_value;
    r->service_flags = static_cast<uint32_t>(c.service_flags);
    r->node.group_port = c.group_port;
    r->node.second_port = c.local_port;
    const ZTRawName zero{};
    // An all-zero name counts as not set and gets the default, so the record does not go out with
    // an empty system name.
    if (c.system_name == zero)
        netxid_from_str(&r->node.system_name, default_system_name);
    else
        put_id(r->node.system_name, c.system_name);
    put_id(r->node.user_id, c.user_id);
    put_id(r->node.node_identity, c.instance_id);
    r->node.adapter_index = c.interface_selector;
    // Interfaces beyond the record's fixed array are left out without an error.
    const size_t interfaces = std::min<size_t>(c.interfaces.size(), std::size(r->node.interfaces));
    for (size_t i = 0; i < interfaces; ++i)
        put_interface(r->node.interfaces[i], c.interfaces[i]);
    r->node.binding_table_value = c.binding_table_value;
    r->media_init_arg1 = c.video_mode_class;
    r->reserved1 = 0;
    r->p2p_channels = c.p2p_channels;
    r->p2p_profile = c.p2p_profile;
    // Zero broadcast channels selects the idle pair. With broadcast_channels 4 the record gets 4
    // and profile 2; with 0 it gets idle_broadcast_channels and idle_broadcast_profile. Both lines
    // test the same field, so channels and profile stay matched.
    r->broadcast_channels = c.broadcast_channels ? c.broadcast_channels : c.idle_broadcast_channels;
    r->broadcast_profile = c.broadcast_channels ? 2 : c.idle_broadcast_profile;

    deam_audio_part& a = r->audio;
    a.reexport_mode = c.audio_reexport_mode;
    // Without the streamer role the encoder index is -1, whatever the settings chose; the decoder
    // index follows the viewer role in the same way, here and in the video part.
    a.encoder_index = c.streamer_role ? c.audio_encoder_index : -1;
    a.source_kinds = c.audio_source_kinds;
    put_id(a.capture_source, c.audio_source_id);
    a.audio_class = c.audio_class;
    a.decoder_index = c.viewer_role ? c.audio_decoder_index : -1;
    a.playback_value = c.audio_playback_value;
    put_id(a.playback_device, c.audio_output_id);
    a.format.rate = 48000;
    a.format.channels = 2;
    a.format.bits = 16;
    a.format.order = NETAUDIO_ORDER_LE;
    a.format.letter = 'S';
    // The cast comes before the multiplication because 4295 ms already makes 4295000000, more than
    // 32 bits hold. A delay of 200 ms gives 200000000; the video part takes the same value.
    a.playback_delay_ns = static_cast<uint64_t>(c.playback_delay_ms) * 1000000u;

    deam_video_part& v = r->video;
    v.profile_value = c.video_profile_value;
    v.encoder_index = c.streamer_role ? c.video_encoder_index : -1;
    v.source_kinds = c.video_source_kinds;
    put_id(v.capture_source, c.video_source_id);
    v.video_class = c.video_class;
    v.decoder_index = c.viewer_role ? c.video_decoder_index : -1;
    v.playback_value = c.video_playback_value;
    put_id(v.playback_device, c.video_output_id);
    v.profile_flag1 = c.capture_pointer;
    v.profile_flag2 = c.video_profile_flag2;
    // Copied as raw bytes, with the size of the record's field deciding how many are taken.
    std::memcpy(&v.profile_value2, c.video_profile_value2, sizeof v.profile_value2);
    v.playback_delay_ns = a.playback_delay_ns;

    r->bitrate_policy = c.bitrate_policy;
    r->second_mode_flag = c.second_mode_flag;
    r->accept_at_once = c.accept_at_once;
    r->engine_value = c.engine_value;
}

std::shared_ptr<ZTDeam> ZTDeam::instance()
{
    // The constructor is private, so make_shared cannot be used. initialize() is called on every
    // access, and the base class's result decides whether the bring-up runs.
    static std::shared_ptr<ZTDeam> holder(new ZTDeam());
    auto self = holder->shared_from_this();
    self->initialize();
    return self;
}

bool ZTDeam::initialize()
{
    if (!ZTInitializer::initialize())
        return false;
    // The subscription and the bring-up come before the queue starts, so the worker handles no
    // command earlier than that. The queue starts even after a failed bring-up; a start that finds
    // no host or context then ends in start_framework().
    queue_.subscribe(shared_from_this());
    bring_up_framework();
    queue_.start();
    return true;
}

int ZTDeam::bring_up_framework()
{
    notify_initializing();
    const auto init = ZTInitConfig::instance();
    if (core_context_exists())
        return -1;
    // The media engine serves the services' start and stop; a caller that
    // wants another engine installs it once the core is up.
    engine_install();
    if (deam_start(0) < 0)
        return -1;
    if (deam_context_create() != netresult_ok) {
        // The host was started just above, so it is stopped again here and no half-built core
        // remains.
        deam_host* host = deam_host_current.load();
        deam_stop(&host);
        return -1;
    }
    // Each address is stored under its position in the list, the first at 0, and without a
    // terminator since size() does not count one.
    for (size_t i = 0; i < init->synchro_addresses.size(); ++i) {
        const std::string& address = init->synchro_addresses[i];
        netblob_put(netruntime_blobs_insert_only(), "synchro.ip", static_cast<uint32_t>(i), 1, address.data(),
                    address.size());
    }
    notify_initialized();
    return 0;
}

int ZTDeam::post_command(int command)
{
    // command_state is the last command asked for, not what the core has reached. Asking 2, 2
    // posts one start; asking 2, 1, 2 posts three items, which is how a restart gets through.
    if (command == command_state)
        return 0;
    if (command != deam_command_stop && command != deam_command_start)
        return -1;
    std::shared_ptr<ZTBuffer> item;
    if (command == deam_command_start)
        item = std::make_shared<ZTStartCommand>(*ZTConfig::instance());
    else
        item = std::make_shared<ZTBuffer>(nullptr, command, 0, nullptr, 0);
    queue_.post(std::move(item));
    command_state = command;
    return 0;
}

void ZTDeam::on_item(std::shared_ptr<ZTBuffer> item)
{
    if (item->code == deam_command_stop) {
        // Services that were started but never went online (a start taken
        // after this client gave up on it, a going-online that failed) have
        // nothing to withdraw: they are stopped all the same.
        if (deam_go_offline_sync() == 0 && !services_in(deam_services_started))
            return;
        // Told before the services are stopped, so listeners can let go of what they use while it
        // still runs; current_start() is 0 by then.
        notify_stopping();
        deam_stop_services_sync();
        notify_stopped();
        return;
    }
    const auto* start = dynamic_cast<const ZTStartCommand*>(item.get());
    // A failed start ends here: listeners have heard `starting` but get no `started`.
    if (!start || start_framework(start->config) == 0)
        return;
    // `started` is told whether or not going online was delivered in time. This second wait can
    // hold the worker as long as the first, so with the default of 30000 ms one start may take
    // about a minute before the next item is handled.
    if (core_context_exists()) {
        const uint64_t handle = deam_post_command(deam_control_online, nullptr, 0);
        if (handle)
            core_wait_command_delivered(handle, start_wait_ms.load(), "going online");
    }
    notify_started();
}

int64_t ZTDeam::start_framework(const ZTConfig& config)
{
    notify_starting();
    // Pipe settings, codecs and attributes are all set before the start command is posted, so they
    // are in place when the core takes it.
    apply_pipe_settings(config);
    auto record = std::make_unique<deam_services_config>();
    build_start_record(config, record.get());
    publish_codecs(config);
    if (!core_context_exists() || !core_host_exists())
        return 0;
    if (!set_node_attributes(*record, config))
        return 0;
    const uint64_t handle = deam_post_command(deam_control_start, record.get(), sizeof *record);
    if (!handle)
        return 0;
    if (!core_wait_command_delivered(handle, start_wait_ms.load(), "starting the services")) {
        // The core may still take the start later. This client reports it
        // as not started, so a stop queued right behind it undoes it then:
        // no engine and node keep running that nobody started.
        deam_post_command(deam_control_stop, nullptr, 0);
        return 0;
    }
    // Delivery only shows that the command was handed over; the state shows whether the services
    // really started.
    return services_in(deam_services_started) ? static_cast<int64_t>(handle) : 0;
}

void ZTDeam::add_listener(std::shared_ptr<IZTDeam> listener)
{
    listeners_.add(std::move(listener));
}

void ZTDeam::remove_listener(const std::shared_ptr<IZTDeam>& listener)
{
    listeners_.remove(listener);
}

template <class Slot> void ZTDeam::notify(Slot slot)
{
    // Runs over a copy of the list, so a listener may add or remove listeners from within its
    // slot.
    for (const auto& listener : listeners_.copy())
        ((*listener).*slot)();
}

void ZTDeam::notify_initializing() { notify(&IZTDeam::initializing); }
void ZTDeam::notify_initialized() { notify(&IZTDeam::initialized); }
void ZTDeam::notify_stopping()
{
    current_start_.store(0);
    notify(&IZTDeam::stopping);
}
void ZTDeam::notify_stopped() { notify(&IZTDeam::stopped); }
void ZTDeam::notify_starting() { notify(&IZTDeam::starting); }
void ZTDeam::notify_started()
{
    // fetch_add() returns the old count, hence the + 1: the first start is number 1. It is stored
    // before the slots run, so a listener reading current_start() in started() sees the new
    // number.
    current_start_.store(starts_.fetch_add(1) + 1);
    notify(&IZTDeam::started);
}
void ZTDeam::notify_terminating() { notify(&IZTDeam::terminating); }
void ZTDeam::notify_terminated() { notify(&IZTDeam::terminated); }

void ZTDeam::finalize()
{
    // shared_from_this() needs a living owner, so this has to run before the static holder in
    // instance() is destroyed. Clearing command_state keeps a later command from being taken for a
    // repeat.
    deam_context* context = deam_context_current.load();
    deam_context_destroy(&context);
    queue_.unsubscribe(shared_from_this());
    command_state = deam_command_none;
}
