// The update check's rules: which manifest entry this build takes, which
// offers are newer, where a download method leads, what a reply makes of
// the dialog's state, and how progress reads.
#include <gtest/gtest.h>

#include <string>

#include "windows/update_manifest.h"

namespace {

// Runs tables of literal inputs through the update functions and compares each result with the
// row's expected one. Entry values are rendered to JSON and joined by manifest() into a whole
// body, which two of the tests hand to parse_update_manifest; the other tests call their function
// with plain values. No state is shared between tests, so they can run in any order. SCOPED_TRACE
// puts the row's name or values into a failure message, since a whole table runs inside one test.
const std::string app_id = "net.velmorax";

// A complete entry; fields replaced by name through `with`.
struct Entry {
    // Each field holds raw JSON text, quotes included, so a case can swap a text for a number,
    // null or an array. An empty field drops the member from the output.
    std::string os = "\"Linux\"", cpu = "\"AMD64\"", product = "\"net.velmorax\"", method = "\"link\"",
                url = "\"https://example.test/v.deb\"", sha256 = "\"ab12\"", type = "\"deb\"", major = "7",
                minor = "1";
    // At least one field must be set: the last character is replaced by the closing brace, and
    // with no members that would be the opening one.
    std::string json() const
    {
        // Each member carries its own trailing comma, so members can be left out without working
        // out where separators belong.
        auto field = [](const char* name, const std::string& value) {
            return value.empty() ? std::string() : std::string("\"") + name + "\":" + value + ",";
        };
        std::string s = "{" + field("os", os) + field("cpu", cpu) + field("product", product) +
                        field("method", method) + field("url", url) + field("sha256", sha256) +
                        field("type", type) + field("major", major) + field("minor", minor);
        s.back() = '}';
        return s;
    }
};

// Joins the entries in the order given, which matters because the parser's result depends on which
// entry comes first.
std::string manifest(std::initializer_list<Entry> entries)
{
    std::string s = "{\"version\":1,\"subject\":[";
    for (const auto& e : entries)
        s += e.json() + ",";
    // With no entries the last character is the array's opening bracket, not a comma, and must
    // stay.
    if (entries.size())
        s.pop_back();
    return s + "]}";
}

// A complete entry that the tests' "AMD64" build must skip. Its own url shows up in a comparison
// if it is taken by mistake.
Entry other_cpu()
{
    Entry e;
    e.cpu = "\"ARM64\"";
    e.url = "\"https://example.test/arm.deb\"";
    return e;
}

struct ManifestCase {
    const char* name;
    std::string body;
    // 1 when an entry was taken, 0 when the manifest is valid but has none for this build, -1 when
    // it is invalid.
    int result;
    std::string url = "";   // of the taken entry
    int32_t major = 0, minor = 0;
};

std::vector<ManifestCase> manifest_cases()
{
    // An entry lacking a member fails the manifest if it is reached before a match (-1), but does
    // no harm after one (1): reading ends at the first match.
    Entry no_sha;
    no_sha.sha256 = "";
    // Differs from the values the test passes in letter case alone, so it must still match.
    Entry upper;
    upper.cpu = "\"amd64\"";
    upper.os = "\"LINUX\"";
    upper.product = "\"Net.VelmoraX\"";
    Entry windows;
    windows.os = "\"Windows\"";
    // Fractions are cut toward zero, not rounded: 8.9 gives 8 and -0.5 gives 0.
    Entry fractions;
    fractions.major = "8.9";
    fractions.minor = "-0.5";
    Entry negative;
    negative.major = "-3";
    // A few rows are easy to misread. The version may be a text or a number but must be present.
    // For two members whose names differ only in case, the earlier wins: the row splices "url" and
    // "URL" in right after the opening brace, ahead of the entry's own url, and expects "first". A
    // subject that is a text counts as having no entries (0), while an object holding a number is
    // invalid (-1).
    return {
        {"empty subject", "{\"version\":\"7.1\",\"subject\":[]}", 0},
        {"no version", "{\"subject\":[" + Entry{}.json() + "]}", -1},
        {"no subject", "{\"version\":1}", -1},
        {"other cpu, then match", manifest({other_cpu(), Entry{}}), 1, "https://example.test/v.deb", 7, 1},
        {"missing sha256, then match", manifest({no_sha, Entry{}}), -1},
        {"match, then missing sha256", manifest({Entry{}, no_sha}), 1, "https://example.test/v.deb", 7, 1},
        {"only another system", manifest({windows}), 0},
        {"values in another letter case", manifest({upper}), 1, "https://example.test/v.deb", 7, 1},
        {"member names in another letter case",
         R"({"VERSION":1,"Subject":[{"OS":"Linux","CPU":"AMD64","Product":"net.velmorax","Method":"link",)"
         R"("URL":"u","SHA256":"s","Type":"deb","MAJOR":9,"Minor":2}]})",
         1, "u", 9, 2},
        {"first of two same-named members", R"({"version":1,"subject":[)" + Entry{}.json().substr(0, 1) +
                                                R"("url":"first","URL":"second",)" + Entry{}.json().substr(1) + "]}",
         1, "first", 7, 1},
        {"integer parts of the numbers", manifest({fractions}), 1, "https://example.test/v.deb", 8, 0},
        {"negative major", manifest({negative}), 1, "https://example.test/v.deb", -3, 1},
        {"element that is not an object", R"({"version":1,"subject":[5,)" + Entry{}.json() + "]}", -1},
        {"subject not an array", R"({"version":1,"subject":{"a":1}})", -1},
        {"subject a text", R"({"version":1,"subject":"x"})", 0},
        {"not JSON", "update", -1},
        {"empty body", "", -1},
        {"top level an array", "[" + Entry{}.json() + "]", -1},
        {"body ends at a NUL", manifest({Entry{}}) + std::string(1, '\0') + "garbage", 1,
         "https://example.test/v.deb", 7, 1},
        {"NUL inside the value", std::string("{\"version\":1,\0\"subject\":[]}", 26), -1},
        {"text after the value", manifest({Entry{}}) + " trailing {", 1, "https://example.test/v.deb", 7, 1},
    };
}

TEST(UpdateManifest, PicksTheFirstEntryForThisBuild)
{
    for (const auto& c : manifest_cases()) {
        SCOPED_TRACE(c.name);
        // Start values that no row expects, so a write to an output shows up even where the parser
        // reports no entry.
        int32_t major = -77, minor = -77;
        std::string method = "m", url = "u0", sha = "s", type = "t";
        const int result = parse_update_manifest(c.body, "AMD64", app_id, "Linux", major, minor, method, url, sha, type);
        EXPECT_EQ(result, c.result);
        if (result == 1) {
            EXPECT_EQ(url, c.url);
            EXPECT_EQ(major, c.major);
            EXPECT_EQ(minor, c.minor);
        } else {
            // Untouched unless an entry was taken.
            EXPECT_EQ(major, -77);
            EXPECT_EQ(url, "u0");
            EXPECT_EQ(method, "m");
        }
    }
}

TEST(UpdateManifest, AMemberOfAnotherTypeOrOutOfRangeCountsAsMissing)
{
    // Each of these fields, placed in the first entry, leaves it without the
    // member: the manifest is invalid although a matching entry follows.
    struct Bad {
        const char* name;
        // A pointer to member lets one loop spoil a different field in each row.
        std::string Entry::*field;
        std::string value;
    };
    const std::vector<Bad> bad = {
        {"os a number", &Entry::os, "5"},
        {"cpu null", &Entry::cpu, "null"},
        {"product an object", &Entry::product, "{}"},
        {"method an array", &Entry::method, "[\"link\"]"},
        {"url true", &Entry::url, "true"},
        {"sha256 a number", &Entry::sha256, "12"},
        {"type null", &Entry::type, "null"},
        {"major a text", &Entry::major, "\"7\""},
        {"minor null", &Entry::minor, "null"},
        {"major above int32", &Entry::major, "2147483648"},
        {"minor below int32", &Entry::minor, "-2147483649"},
        {"major infinite", &Entry::major, "1e999"},
        {"minor minus infinite", &Entry::minor, "-1e999"},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.name);
        // Left whole, this entry would be skipped for its cpu and the second one taken, giving 1.
        // So -1 can come only from the spoiled member, and it shows that members are checked even
        // in an entry meant for another machine.
        Entry first = other_cpu();
        first.*b.field = b.value;
        int32_t major = 0, minor = 0;
        std::string method, url, sha, type;
        EXPECT_EQ(parse_update_manifest(manifest({first, Entry{}}), "AMD64", app_id, "Linux", major, minor, method,
                                        url, sha, type),
                  -1);
    }
    // The limits themselves fit.
    Entry edge;
    // The range applies after the fraction is cut: 2147483647.9 becomes 2147483647 and fits, while
    // 2147483648 above does not.
    edge.major = "2147483647.9";
    edge.minor = "-2147483648";
    int32_t major = 0, minor = 0;
    std::string method, url, sha, type;
    ASSERT_EQ(parse_update_manifest(manifest({edge}), "AMD64", app_id, "Linux", major, minor, method, url, sha, type), 1);
    EXPECT_EQ(major, INT32_MAX);
    EXPECT_EQ(minor, INT32_MIN);
}

// Major decides first and minor counts only between equal majors: against 7.0, 6.99 is older and
// 7.1 newer. An equal version is not newer.
TEST(UpdateManifest, OnlyAHigherVersionIsNewer)
{
    struct Offer {
        int32_t major, minor;
        bool newer;
    };
    // The last offer pairs the highest major with the lowest minor, which would expose a
    // comparison that mixes the two into one overflowing number.
    for (const auto& o : {Offer{7, 0, false}, Offer{6, 9, false}, Offer{7, 1, true}, Offer{8, 0, true},
                          Offer{6, 99, false}, Offer{-1, 5, false}, Offer{INT32_MAX, INT32_MIN, true}}) {
        SCOPED_TRACE(std::to_string(o.major) + "." + std::to_string(o.minor));
        // The offered version goes first, the running one (7.0) second.
        EXPECT_EQ(is_newer_version(o.major, o.minor, 7, 0), o.newer);
    }
}

TEST(UpdateManifest, DownloadAddressFollowsTheMethod)
{
    struct Case {
        std::string method, url;
        // Empty when the method and url lead to no download.
        std::optional<std::string> address;
        bool detailed;
    };
    const std::string drive = googledrive_download_endpoint;
    // For "dropbox" every "dl=0" becomes "dl=1", even inside another parameter's value, and a url
    // without one passes unchanged; "link" leaves the same text alone. For "googledrive" the id is
    // the path part after /d/, up to the next slash or the end, and a missing or empty id gives no
    // address. Method names match in exact case, so "LINK" is unknown.
    const std::vector<Case> cases = {
        {"link", "https://h/a.deb?x=dl=0", "https://h/a.deb?x=dl=0", true},
        {"dropbox", "https://www.dropbox.com/s/k/v.deb?dl=0&x=dl=0", "https://www.dropbox.com/s/k/v.deb?dl=1&x=dl=1",
         false},
        {"dropbox", "https://www.dropbox.com/s/k/v.deb", "https://www.dropbox.com/s/k/v.deb", false},
        {"googledrive", "https://drive.google.com/file/d/1AbC-d_9/view", drive + "id=1AbC-d_9&confirm=yes", false},
        {"googledrive", "http://drive.google.com/file/d/ID", drive + "id=ID&confirm=yes", false},
        // The id stays one query value.
        {"googledrive", "https://d/f/d/a&confirm=no#x/view", drive + "id=a%26confirm%3Dno%23x&confirm=yes", false},
        {"googledrive", "https://drive.google.com/file/d//view", std::nullopt, false},
        {"googledrive", "https://drive.google.com/file", std::nullopt, false},
        {"ftp", "https://h/a.deb", std::nullopt, false},
        {"LINK", "https://h/a.deb", std::nullopt, false},
        {"", "", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.url);
        const auto got = update_download_address(c.method, c.url);
        // Must stop the test on a mismatch, because the expected address is dereferenced below
        // whenever one was returned.
        ASSERT_EQ(got.has_value(), c.address.has_value());
        if (got) {
            EXPECT_EQ(got->url, *c.address);
            EXPECT_EQ(got->detailed_agent, c.detailed);
        }
    }
}

// In state 1 a manifest is awaited, leading to 2 (newer version) or 6 (nothing newer); in state 3
// a download, leading to 4. An unresolved host gives 7, a refused connection 8, and other failures
// 9, as does a reply arriving in state 2, 4 or 6.
TEST(UpdateManifest, ReplyLeadsToTheNextState)
{
    struct Case {
        const char* name;
        int state;
        UpdateReplyFacts facts;
        int next;
    };
    const uint64_t small = 4096;
    // The facts are, in order: kind of request (1 manifest, 2 download), transfer result, HTTP
    // status, manifest outcome, hash match and size. A 404 means up to date for a manifest but
    // failure for a download, even with a matching hash. The size limit is inclusive: exactly the
    // limit passes, one byte more fails.
    const std::vector<Case> cases = {
        {"manifest newer", 1, {1, 0, 200, 1}, 2},
        {"manifest nothing newer", 1, {1, 0, 200, 0}, 6},
        {"not a manifest", 1, {1, 0, 200, -1}, 9},
        {"manifest 404", 1, {1, 0, 404, -1}, 6},
        {"manifest 500", 1, {1, 0, 500, 1}, 9},
        {"manifest answered as a download", 1, {2, 0, 200, 1}, 9},
        {"manifest refused", 1, {1, 2, 0, 1}, 8},
        {"manifest host unresolved", 1, {1, 3, 0, 1}, 7},
        {"manifest cancelled", 1, {1, 1, 0, 1}, 9},
        {"manifest failed", 1, {1, -1, 0, 1}, 9},
        {"download complete", 3, {2, 0, 200, -1, true, small}, 4},
        {"download wrong hash", 3, {2, 0, 200, -1, false, small}, 9},
        // The status decides before the hash: a failed transfer is no
        // failed update.
        {"download host unresolved", 3, {2, 3, 0, -1, false, 0}, 7},
        {"download refused", 3, {2, 2, 0, -1, false, 0}, 8},
        {"download cancelled", 3, {2, 1, 0, -1, true, small}, 9},
        {"download 404 with the hash of its page", 3, {2, 0, 404, -1, true, small}, 9},
        {"download as a manifest", 3, {1, 0, 200, -1, true, small}, 9},
        {"download at the limit", 3, {2, 0, 200, -1, true, update_download_limit}, 4},
        {"download past the limit", 3, {2, 0, 200, -1, true, update_download_limit + 1}, 9},
        {"reply in the new-version state", 2, {1, 0, 200, 1}, 9},
        {"reply when downloaded", 4, {2, 0, 200, -1, true, small}, 9},
        {"reply when up to date", 6, {1, 0, 200, 1}, 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(update_state_for_reply(c.state, c.facts), c.next);
    }
}

// Kilobytes and percent are both cut down, so "100 %" appears only once everything has arrived. A
// total below 1024 bytes shows no progress, as an unknown total of 0 does.
TEST(UpdateManifest, ProgressInKilobytesAndPercent)
{
    struct Case {
        uint64_t total, received, received_kb, total_kb;
        const char* bar;
        double fraction;
    };
    // 2999 of 3000 bytes reads 2 of 2 KB yet "99 %", so the percent must come from bytes, not
    // kilobytes. In the last row, received times 100 would overflow 64 bits; the text is still "49
    // %", just under half, while the fraction rounds to 0.5 as a double.
    for (const auto& c : {Case{0, 0, 0, 0, "0 %", 0.0}, Case{0, 5000, 4, 0, "0 %", 0.0},
                          Case{1023, 1000, 0, 0, "0 %", 0.0}, Case{2048, 1024, 1, 2, "50 %", 0.5},
                          Case{3000, 2999, 2, 2, "99 %", 2999.0 / 3000}, Case{2048, 2048, 2, 2, "100 %", 1.0},
                          Case{UINT64_MAX, UINT64_MAX / 2, UINT64_MAX / 2 / 1024, UINT64_MAX / 1024, "49 %", 0.5}}) {
        SCOPED_TRACE(std::to_string(c.received) + " of " + std::to_string(c.total));
        const auto view = update_progress_view(c.total, c.received);
        EXPECT_EQ(view.received_kb, c.received_kb);
        EXPECT_EQ(view.total_kb, c.total_kb);
        EXPECT_EQ(view.bar_text, c.bar);
        EXPECT_DOUBLE_EQ(view.fraction, c.fraction);
    }
}

}  // namespace
