/*
 * Tests writing a settings tree to an XML file and reading such files back into value objects.
 * Writing passes through the settings channel: the tree becomes records on its first queue, and
 * the file is made from those, so many tests also check that the queue ends up empty. Reading
 * parses the document, flattens it into pairs such as settings/x and its value, and gives each
 * pair to the object mapped to that key. A document that does not parse whole changes nothing,
 * while a single bad value costs only its own key.
 */
#include <gtest/gtest.h>

#include "runtime/netmailbox.h"
#include "runtime/netqueue.h"
#include "runtime/nettlv_channel.h"
#include "settings/containers.h"
#include "settings/xml_reader.h"
#include "settings/xml_writer.h"
#include "settings_env.h"

namespace {

using settings_test::read_file;
using settings_test::write_file;

class Document : public settings_test::Env {
protected:
    // A holder whose root holds the given children.
    static ZTXMLNode holder_of(const std::string& root, std::vector<std::shared_ptr<ZTXMLSubject>> children)
    {
        // The holder itself has no name and does not appear in the file; its child becomes the
        // root element.
        auto node = std::make_shared<ZTXMLNode>(root);
        for (auto& c : children)
            node->add_child(c);
        ZTXMLNode holder;
        holder.add_child(node);
        return holder;
    }

    static std::shared_ptr<ZTXMLField> field(const std::string& name, const std::string& value)
    {
        return std::make_shared<ZTXMLField>(name, value);
    }

    // Records still queued after a save could end up in the next document, so this has to be 0
    // after failures too.
    static uint64_t queued() { return netqueue_count(settings_channel_get()->queues[0]->queue); }

    // Gives 0 when the file was written, 1 when there was nothing to write and -1 on failure. The
    // path is the same each time, so a test can check that the previous file survived.
    int save(const ZTXMLNode& holder) { return ZTXMLManager::instance()->write_document(disk, file("doc.xml"), holder); }
};

TEST_F(Document, WritesTheFormattedDocument)
{
    auto general = std::make_shared<ZTXMLNode>("general");
    general->add_child(field("user.info.name", "alice_1"));
    // A field with an empty value is left out of the file, as the expected text below shows.
    general->add_child(field("empty", ""));
    ASSERT_EQ(save(holder_of("settings", {field("version", "5"), general})), 0);
    EXPECT_EQ(read_file(file("doc.xml")),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
              "<settings>\n"
              "  <version value=\"5\"/>\n"
              "  <general>\n"
              "    <user.info.name value=\"alice_1\"/>\n"
              "  </general>\n"
              "</settings>\n");
    EXPECT_EQ(queued(), 0u);
}

TEST_F(Document, ValueLimitNamesAndEscapes)
{
    // 4096 bytes is the longest value that can be written.
    ASSERT_EQ(save(holder_of("settings", {field("v", std::string(4096, 'a'))})), 0);
    const std::string written = read_file(file("doc.xml"));
    EXPECT_NE(written.find(std::string(4096, 'a')), std::string::npos);

    // One byte more fails the whole document. The valid field before it is not saved either, and
    // its record must not stay in the queue.
    EXPECT_EQ(save(holder_of("settings", {field("v", "kept"), field("w", std::string(4097, 'a'))})), -1);
    EXPECT_EQ(read_file(file("doc.xml")), written);
    EXPECT_EQ(queued(), 0u);

    const std::string tricky = "a<b & \"c\" 'd' >e";
    ASSERT_EQ(save(holder_of("settings", {field(std::string(40, 'n'), "1"), field("x\xC3\xA9y", "2"), field("t", tricky)})), 0);
    const std::string text = read_file(file("doc.xml"));
    // Names are cut to 32 bytes, here from 40.
    EXPECT_NE(text.find("<" + std::string(32, 'n') + " value=\"1\"/>"), std::string::npos);
    // Each byte outside ASCII becomes a question mark, so the one letter encoded as C3 A9 turns
    // into two.
    EXPECT_NE(text.find("<x??y value=\"2\"/>"), std::string::npos);
    EXPECT_EQ(text.find(tricky), std::string::npos);
    // The cleaned name is no XML name: the escapes are read back from a
    // document without it.
    ASSERT_EQ(save(holder_of("settings", {field("t", tricky)})), 0);
    auto value = std::make_shared<ZTXMLStringObject>();
    ASSERT_EQ(read_settings_document(disk, file("doc.xml"), {{"settings/t", value}}), 0);
    EXPECT_EQ(value->to_string(), tricky);
}

TEST_F(Document, NothingToWriteOrNoChannel)
{
    write_file(file("doc.xml"), "old");
    ZTXMLNode empty;
    // A holder without a root is not an error: the result is 1 and the old file stays.
    EXPECT_EQ(save(empty), 1);
    EXPECT_EQ(read_file(file("doc.xml")), "old");

    settings_channel_destroy();
    EXPECT_EQ(save(holder_of("settings", {field("v", "1")})), -1);
    EXPECT_EQ(read_file(file("doc.xml")), "old");
    // The channel is already gone, so a second destroy has to be harmless.
    settings_channel_destroy();

    ASSERT_EQ(settings_channel_create(), 0);
    // Only one channel can exist at a time; creating another is refused, and the save below shows
    // that the first still works.
    EXPECT_EQ(settings_channel_create(), -1);
    EXPECT_EQ(save(holder_of("settings", {field("v", "1")})), 0);
}

TEST_F(Document, FailedSerializationNeverReachesALaterDocument)
{
    // A post that the pool cannot hold: 600 values of 4096 bytes exceed the
    // channel's 2 MiB.
    std::vector<std::shared_ptr<ZTXMLSubject>> many;
    // 600 times 4096 is 2457600 bytes against 2097152 in the pool. The values alone exceed it at
    // the 513th at the latest, so the failure comes with many records already posted, and those
    // have to be removed.
    for (int i = 0; i < 600; ++i)
        many.push_back(field("f" + std::to_string(i), std::string(4096, 'x')));
    EXPECT_EQ(save(holder_of("settings", many)), -1);
    EXPECT_EQ(queued(), 0u);
    // Records left behind by someone else are not written either.
    netxid stray{};
    netxid_from_str(&stray, "stray");
    // A field list ends with an end marker, and the count of 2 passed to the post includes it.
    const nettlv_field fields[2] = {{nettlv_kind_bytes, 1, "s"}, {nettlv_kind_end, 0, nullptr}};
    ASSERT_EQ(nettlv_post(settings_channel_get()->queues[0], &stray, 0, fields, 2), 0);
    // The stray record is already waiting in the queue that the save uses, so it has to be dropped
    // without making the save fail.
    ASSERT_EQ(save(holder_of("settings", {field("v", "1")})), 0);
    EXPECT_EQ(read_file(file("doc.xml")).find("stray"), std::string::npos);
    EXPECT_EQ(queued(), 0u);
}

struct ReadCase {
    const char* name;
    std::string document;
    int result;
    std::string value; // of settings/x after the read, default "default"
};

TEST_F(Document, ReaderLeafForms)
{
    const std::string head = "<?xml version=\"1.0\"?>";
    // A value counts only on an element without content: even a blank between the tags makes the
    // reader pass over x. A missing attribute keeps the default, whereas an empty one sets the
    // empty string. A value on the root has the key "settings" alone, which does not match
    // settings/x.
    const ReadCase cases[] = {
        {"self-closing", head + "<settings><x value=\"5\"/></settings>", 0, "5"},
        {"open and close", head + "<settings><x value=\"5\"></x></settings>", 0, "5"},
        {"blank inside", head + "<settings><x value=\"5\"> </x></settings>", 0, "default"},
        {"no value attribute", head + "<settings><x other=\"5\"/></settings>", 0, "default"},
        {"empty value", head + "<settings><x value=\"\"/></settings>", 0, ""},
        {"later duplicate wins", head + "<settings><x value=\"1\"/><x value=\"2\"/></settings>", 0, "2"},
        {"unknown leaf skipped", head + "<settings><y value=\"1\"/><x value=\"3\"/></settings>", 0, "3"},
        {"plain text", "just some words", settings_read_damaged, "default"},
        {"empty file", "", settings_read_damaged, "default"},
        {"root leaf", head + "<settings value=\"9\"/>", 0, "default"},
        {"another root", head + "<other><x value=\"5\"/></other>", 0, "default"},
        // Nothing of a document that does not parse whole is taken.
        {"truncated", head + "<settings><x value=\"7\"/><general><y", settings_read_damaged, "default"},
        {"unclosed root", head + "<settings><x value=\"7\"/>", settings_read_damaged, "default"},
        {"comments and PIs", head + "<settings><!-- c --><?pi x?><x value=\"8\"/></settings>", 0, "8"},
    };
    for (const auto& c : cases) {
        write_file(file("in.xml"), c.document);
        // A fresh object for each case, so a default seen afterwards means that this document did
        // not set it.
        auto x = std::make_shared<ZTXMLStringObject>("default");
        EXPECT_EQ(read_settings_document(disk, file("in.xml"), {{"settings/x", x}}), c.result) << c.name;
        EXPECT_EQ(x->to_string(), c.value) << c.name;
    }
    // A file that cannot be found gives -1, distinct from settings_read_damaged for an empty or
    // broken one.
    EXPECT_EQ(read_settings_document(disk, file("missing.xml"), {}), -1);
}

TEST_F(Document, FlattenKeepsDocumentOrderAndCuts)
{
    const std::string doc = "<settings><a value=\"1\"/><s><b value=\"2\"/><c value=\"3\"/></s><d value=\"4\"/></settings>";
    // Parsed directly with libxml2, so the flattening is tested apart from the file reading.
    xmlDocPtr d = xmlReadMemory(doc.data(), static_cast<int>(doc.size()), nullptr, "utf-8", XML_PARSE_RECOVER);
    ASSERT_NE(d, nullptr);
    auto pairs = settings_tree_flatten(xmlDocGetRootElement(d), {});
    // The tree is freed before the pairs are checked, so they have to own their text and not point
    // into it.
    xmlFreeDoc(d);
    ASSERT_EQ(pairs.size(), 4u);
    // Keys join the element names with slashes. The element s only adds to the path of its
    // children and yields no pair of its own, which leaves four pairs.
    EXPECT_EQ(pairs[0].key, "settings/a");
    EXPECT_EQ(pairs[1].key, "settings/s/b");
    EXPECT_EQ(pairs[2].key, "settings/s/c");
    EXPECT_EQ(pairs[3].key, "settings/d");
    EXPECT_EQ(pairs[3].value, "4");

    // Values are cut to 4096 bytes; a key path beyond 255 bytes is cut and
    // matches nothing.
    const std::string long_name(300, 'k');
    write_file(file("in.xml"), "<settings><x value=\"" + std::string(5000, 'v') + "\"/><" + long_name +
                                   " value=\"1\"/></settings>");
    auto x = std::make_shared<ZTXMLStringObject>();
    auto k = std::make_shared<ZTXMLStringObject>("default");
    EXPECT_EQ(read_settings_document(disk, file("in.xml"),
                                     {{"settings/x", x}, {("settings/" + long_name).substr(0, 255), k}}),
              0);
    EXPECT_EQ(x->to_string(), std::string(4096, 'v'));
    // The mapped key was cut in the same way, to the 9 bytes of "settings/" and 246 of the name,
    // so it equals the cut path and receives the value. The full key of 309 bytes would not match.
    EXPECT_EQ(k->to_string(), "1");
}

TEST_F(Document, MalformedValuesKeepTheirKeysDefaults)
{
    // Four values that their objects reject: text without digits, a mode without a width, an array
    // index that is no number and a number beyond 64 bits. The valid b stands among them to show
    // that reading goes on.
    write_file(file("in.xml"), "<settings><n value=\"abc\"/><m value=\"x720@30 Hz\"/><b value=\"YES\"/>"
                               "<codecs><audio><encoders><encoder.x><uuid value=\"AB\"/></encoder.x></encoders></audio></codecs>"
                               "<n2 value=\"99999999999999999999\"/></settings>");
    auto n = std::make_shared<ZTXMLNumberObject>(50);
    auto n2 = std::make_shared<ZTXMLNumberObject>(7);
    auto m = std::make_shared<ZTXMLResolutionObject>(netvideo_mode{640, 480, 30, 1});
    auto b = std::make_shared<ZTXMLBooleanObject>(false);
    // The array is mapped to a path prefix, so the longer key ending in encoder.x/uuid is passed
    // on to it.
    auto array = std::make_shared<ZTXMLArrayObject>(std::make_shared<ZTXMLAudioContainer>(), "audio");
    EXPECT_EQ(read_settings_document(disk, file("in.xml"),
                                     {{"settings/n", n}, {"settings/n2", n2}, {"settings/m", m}, {"settings/b", b},
                                      {"settings/codecs/audio/encoders", array}}),
              0);
    // The exceptions thrown by the objects must be caught for each pair: the read still returns 0,
    // and each object keeps the value it was built with.
    EXPECT_EQ(n->value(), 50);
    EXPECT_EQ(n2->value(), 7);
    EXPECT_EQ(m->to_string(), "640x480@30 Hz");
    EXPECT_TRUE(b->value()); // the pair after the bad ones still applies
    EXPECT_TRUE(array->elements().empty());
}

TEST_F(Document, HostileFilesNeverEndTheProgram)
{
    auto x = std::make_shared<ZTXMLStringObject>("default");
    const ZTXMLKeyMap map = {{"settings/x", x}};
    std::string deep;
    // The elements are never closed, so this text is incomplete as well as deeply nested.
    for (int i = 0; i < 5000; ++i)
        deep += "<d>";
    // The wanted leaf comes after 100000 unknown ones, so the reader must neither stop early nor
    // fail on their number.
    std::string leaves = "<settings>";
    for (int i = 0; i < 100000; ++i)
        leaves += "<y value=\"" + std::to_string(i) + "\"/>";
    leaves += "<x value=\"last\"/></settings>";
    // Each entity refers ten times to the one before it.
    std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE settings [<!ENTITY a \"aaaaaaaaaa\">";
    // Entity a is 10 bytes long and each later one is ten times its predecessor: b expands to 100
    // bytes and k, ten steps after a, to 10^11. The expansion must be refused before it is carried
    // out.
    for (char c = 'b'; c <= 'k'; ++c) {
        std::string refs;
        for (int i = 0; i < 10; ++i)
            refs += std::string("&") + static_cast<char>(c - 1) + ";";
        laughs += std::string("<!ENTITY ") + c + " \"" + refs + "\">";
    }
    laughs += "]><settings><x value=\"&k;\"/></settings>";
    // The NUL case passes its length of 37 explicitly, because a string built from the literal
    // alone would end at the NUL.
    const struct {
        const char* name;
        std::string text;
        int result;
        const char* value;
    } cases[] = {
        {"10 MB value", "<settings><x value=\"" + std::string(10 << 20, 'v') + "\"/></settings>",
         settings_read_too_large, "default"},
        {"deep nesting", deep, settings_read_damaged, "default"},
        {"100000 leaves", leaves, settings_read_ok, "last"},
        {"NUL bytes", std::string("<settings><x value=\"a\0b\"/></settings>", 37), settings_read_damaged, "default"},
        {"invalid UTF-8", "<settings><x value=\"\xFF\xFE\xC3\"/></settings>", settings_read_damaged, "default"},
        // The parser itself refuses these two (it takes the expansion for an
        // entity loop; an external entity in an attribute is not allowed).
        {"entity expansion", laughs, settings_read_damaged, "default"},
        {"external entity", "<?xml version=\"1.0\"?><!DOCTYPE s [<!ENTITY e SYSTEM \"/etc/passwd\">]>"
                            "<settings><x value=\"&e;\"/></settings>", settings_read_damaged, "default"},
    };
    for (const auto& c : cases) {
        write_file(file("in.xml"), c.text);
        // One object serves all cases, so without this reset the "last" from the leaves case would
        // show up in the next one.
        x->from_string("default");
        EXPECT_EQ(read_settings_document(disk, file("in.xml"), map), c.result) << c.name;
        if (c.value) {
            EXPECT_EQ(x->to_string(), c.value) << c.name;
        }
        EXPECT_LE(x->to_string().size(), settings_pair_value_max) << c.name;
        // Lines in /etc/passwd usually begin with "root:", so finding it would mean that the
        // external entity had been loaded.
        EXPECT_EQ(x->to_string().find("root:"), std::string::npos) << c.name;
    }
}

} // namespace
