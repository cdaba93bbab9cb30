// The application's identity: every text and number that names the product,
// its version and its host in a technical sense. `ZTAppInfo` is the
// interface, `VelmoraAppInfo` its one implementation; neither holds state, so
// callers make one on the stack wherever they need it.
#pragma once

#include <string>

class ZTAppInfo {
public:
    virtual ~ZTAppInfo() = default;

    // 0; kept for the interface's shape.
    virtual int reserved_number() const = 0;
    // The local node's group port, 60149.
    virtual int node_code() const = 0;
    // "velmora.system".
    virtual std::string node_system_name() const = 0;
    // The default user name made from the host name: "Linux " and the host
    // name, each byte outside the display-name alphabet replaced by "_";
    // "Linux host" when the host name cannot be read or is empty. Longer
    // than 32 bytes for a host name above 26 bytes: callers that need a
    // fixed field cut it, and its first 32 bytes pass `is_valid_name_text`.
    virtual std::string host_label() const = 0;
    // Translations of "Initializing", "Please wait" and "Discovery" followed
    // by "...", and of "No connection", looked up on every call in the text
    // domain "velmorax".
    virtual std::string status_initializing() const = 0;
    virtual std::string status_please_wait() const = 0;
    virtual std::string status_no_connection() const = 0;
    virtual std::string status_discovery() const = 0;
    // Empty texts; kept for the interface's shape.
    virtual std::string reserved_text_a() const = 0;
    virtual std::string reserved_text_b() const = 0;
    // The maker's web site: "https://" (secure) or "http://", the site's
    // host, then "/downloads.html" for kind 1 and nothing for other kinds.
    virtual std::string site_url(int kind, bool secure) const = 0;
    // The product name of the update check: the same as `app_id`.
    virtual std::string app_id_alias() const = 0;
    // "7.0", or "7,0" when comma is true.
    virtual std::string version_text(bool comma) const = 0;
    // The HTTP user agent: "net.velmorax/7.0 (Linux 6.1.0; 64 bit; " then
    // `processor_description(detailed)` and ")". The kernel numbers (the
    // first three of its release) are left out, with their blank, when the
    // release cannot be read.
    virtual std::string user_agent(bool detailed) const = 0;
    // "velmorax" when compact, "velmora x" otherwise; the first flag is not
    // used.
    virtual std::string app_name(bool ignored, bool compact) const = 0;
    // 7 and 0.
    virtual int version_major() const = 0;
    virtual int version_minor() const = 0;
    // The product word for the user's display name: "velname", or "Velname"
    // when lower is false.
    virtual std::string velname(bool lower) const = 0;
    // "net.velmorax".
    virtual std::string app_id() const = 0;
    // "Wayland"; kept for the interface's shape.
    virtual std::string display_backend() const = 0;
};

class VelmoraAppInfo : public ZTAppInfo {
public:
    int reserved_number() const override;
    int node_code() const override;
    std::string node_system_name() const override;
    std::string host_label() const override;
    std::string status_initializing() const override;
    std::string status_please_wait() const override;
    std::string status_no_connection() const override;
    std::string status_discovery() const override;
    std::string reserved_text_a() const override;
    std::string reserved_text_b() const override;
    std::string site_url(int kind, bool secure) const override;
    std::string app_id_alias() const override;
    std::string version_text(bool comma) const override;
    std::string user_agent(bool detailed) const override;
    std::string app_name(bool ignored, bool compact) const override;
    int version_major() const override;
    int version_minor() const override;
    std::string velname(bool lower) const override;
    std::string app_id() const override;
    std::string display_backend() const override;
};
