#include "ServiceTestSupport.h"
#include "cpu_time.h"

#include "services/CloudConfig.h"
#include "services/DeviceSettings.h"
#include "services/PropertiesXml.h"
#include "services/ServiceSupport.h"

#include <cstring>
#include <limits>
#include <map>
#include <sys/stat.h>

using namespace Kestrunel;
using namespace Kestrunel::Testing;

namespace
{
class SettingsTest : public ::testing::Test
{
protected:
    TempFolder folder;
    ScopedEnv dir { "KESTRUNEL_SETTINGS_DIR", folder.get().getFullPathName().toStdString() };

    juce::File file() const { return folder.get().getChildFile ("settings.xml"); }

    juce::int64 inodeOf (const juce::File& f) const
    {
        struct stat info {};
        return ::stat (f.getFullPathName().toRawUTF8(), &info) == 0 ? (juce::int64) info.st_ino : -1;
    }
};
} // namespace

TEST_F (SettingsTest, EveryKeyReadsItsDefaultOnAFreshFolderAndRoundTripsThroughTheFile)
{
    struct Expected { const char* key; const char* type; const char* defaultText; };
    // The table of keys the program stores, independent of the code's own table.
    const std::vector<Expected> expected {
        { "zoom_percent", "int", "100" },           { "window_opens", "int", "0" },
        { "first_run_seen", "bool", "0" },          { "welcome_seen", "bool", "0" },
        { "footer_message_id", "text", "" },        { "footer_message_day", "text", "" },
        { "analytics_device_id", "text", "" },      { "loomsted_presets_only", "bool", "1" },
        { "firebase_installation", "text", "" },    { "remote_config", "text", "" },
        { "remote_config_fetched_at", "text", "" }, { "pending_sign_outs", "text", "" },
    };

    const auto& table = settingsKeyTable();
    ASSERT_EQ (table.size(), expected.size());

    {
        DeviceSettings settings;

        for (size_t i = 0; i < expected.size(); ++i)
        {
            SCOPED_TRACE (expected[i].key);
            EXPECT_STREQ (table[i].key, expected[i].key);
            EXPECT_STREQ (table[i].defaultValue, expected[i].defaultText);

            const juce::String type = expected[i].type;

            if (type == "int")
                EXPECT_EQ (settings.getInt (table[i].key, juce::String (table[i].defaultValue).getIntValue()),
                           juce::String (expected[i].defaultText).getIntValue());
            else if (type == "bool")
                EXPECT_EQ (settings.getBool (table[i].key, juce::String (table[i].defaultValue) == "1"),
                           juce::String (expected[i].defaultText) == "1");
            else
                EXPECT_EQ (settings.getString (table[i].key, table[i].defaultValue), "");
        }

        EXPECT_FALSE (file().exists());

        settings.setInt ("zoom_percent", 125);
        settings.setBool ("loomsted_presets_only", false);
        settings.setBool ("first_run_seen", true);
        settings.setString ("footer_message_day", "2026-12-13");
    }

    // As juce::PropertiesFile writes it: every value as text, a bool as "1" or "0".
    auto xml = juce::parseXML (file());
    ASSERT_NE (xml, nullptr);
    EXPECT_EQ (xml->getTagName(), "PROPERTIES");
    std::map<juce::String, juce::String> stored;

    for (auto* e : xml->getChildWithTagNameIterator ("VALUE"))
        stored[e->getStringAttribute ("name")] = e->getStringAttribute ("val");

    EXPECT_EQ (stored["zoom_percent"], "125");
    EXPECT_EQ (stored["loomsted_presets_only"], "0");
    EXPECT_EQ (stored["first_run_seen"], "1");
    EXPECT_EQ (stored["footer_message_day"], "2026-12-13");

    DeviceSettings reread;
    EXPECT_EQ (reread.getInt ("zoom_percent", 100), 125);
    EXPECT_FALSE (reread.getBool ("loomsted_presets_only", true));
    EXPECT_TRUE (reread.getBool ("first_run_seen", false));
}

TEST_F (SettingsTest, KeysAreCaseSensitiveAndIntsReadTheirLeadingNumber)
{
    DeviceSettings settings;
    settings.setInt ("zoom_percent", 150);
    EXPECT_EQ (settings.getInt ("Zoom_Percent", 100), 100);
    EXPECT_EQ (settings.getInt ("zoom_percent", 100), 150);

    settings.setString ("zoom_percent", "125abc");
    EXPECT_EQ (settings.getInt ("zoom_percent", 100), 125);
    settings.setString ("zoom_percent", "abc");
    EXPECT_EQ (settings.getInt ("zoom_percent", 100), 0);
    settings.setString ("first_run_seen", "2");
    EXPECT_TRUE (settings.getBool ("first_run_seen", false));
}

// A number a file holds is read into the range of what it is read as, whatever its size: an int
// beyond an int's range reads as the nearer end (never wrapped, never overflowing on the way), a
// bool as whether that number is 0, a time as one from 1970 to the latest a file may name, and a
// count of window openings out of range as the largest count.
TEST_F (SettingsTest, EveryStoredNumberIsReadIntoItsRange)
{
    constexpr int lowest = std::numeric_limits<int>::min(), largest = std::numeric_limits<int>::max();
    const struct
    {
        const char* text;
        int asInt;
        bool asBool;
        juce::int64 asTimeMs;
        int countedOnce;
    } cases[] = {
        { "0", 0, false, 0, 1 },
        { "-0", 0, false, 0, 1 },
        { " +42 ms", 42, true, 42, 43 },
        { "soon", 0, false, 0, 1 },
        { "", 0, false, 0, 1 },
        { "-2147483648", lowest, true, 0, largest },
        { "-2147483649", lowest, true, 0, largest },
        { "2147483647", largest, true, 2147483647, largest },
        { "2147483648", largest, true, 2147483648LL, largest },
        { "4294967296", largest, true, 4294967296LL, largest },
        { "4294967396", largest, true, 4294967396LL, largest },
        { "1800000000000", largest, true, 1800000000000LL, largest },
        { "-9223372036854775808", lowest, true, 0, largest },
        { "-9223372036854775807", lowest, true, 0, largest },
        { "9223372036854775807", largest, true, latestStoredTimeMs, largest },
        { "9223372036854775808", largest, true, latestStoredTimeMs, largest },
        { "98765432109876543210987654321", largest, true, latestStoredTimeMs, largest },
        { "-98765432109876543210987654321", lowest, true, 0, largest },
    };

    DeviceSettings settings;

    for (auto& c : cases)
    {
        SCOPED_TRACE (juce::String ("\"") + c.text + "\"");
        settings.setString ("some_number", c.text);
        EXPECT_EQ (settings.getInt ("some_number", 7), c.asInt);
        EXPECT_EQ (settings.getBool ("some_number", true), c.asBool);
        EXPECT_EQ (settings.getTimeMs ("some_number"), c.asTimeMs);
        settings.setString (SettingsKeys::windowOpens, c.text);
        EXPECT_EQ (settings.countWindowOpen(), c.countedOnce);
    }

    EXPECT_EQ (settings.getInt ("no_number", 7), 7);
    EXPECT_TRUE (settings.getBool ("no_number", true));
    EXPECT_EQ (settings.getTimeMs ("no_number"), 0);
}

TEST_F (SettingsTest, CountWindowOpenCountsFromOne)
{
    DeviceSettings settings;
    EXPECT_EQ (settings.countWindowOpen(), 1);
    EXPECT_EQ (settings.getString ("window_opens", {}), "1");
    EXPECT_EQ (settings.countWindowOpen(), 2);
}

// A list of names is read as the names it holds, each once and at most a few of them: a damaged
// list up to where it is damaged, a longer one (a hostile or damaged file) no further than that,
// and in time proportional to what is read: a list sixteen times as long costs no more when only
// its first names are read, and sixteen times as much, not 256 times, when one name repeated has
// the whole of it read. Each cost is the least processor time of a few runs of a few reads of one list,
// both sizes measured in the same run.
TEST_F (SettingsTest, AListOfNamesReadsItsFirstNamesOnceEachAndStopsWhereItIsDamaged)
{
    juce::StringArray many;
    for (int i = 0; i < 100000; ++i)
        many.add ("\"session/program-" + juce::String (i) + "\"");
    juce::StringArray first;
    for (int i = 0; i < DeviceSettings::maxListedNames; ++i)
        first.add ("session/program-" + juce::String (i));

    const struct
    {
        const char* what;
        juce::String text;
        juce::StringArray names;
    } cases[] = {
        { "nothing stored", "", {} },
        { "an empty list", "[]", {} },
        { "two names with space and an escape", " [ \"a/b\" ,\"c\\u0041\\\"d\" ] ", { "a/b", "cA\"d" } },
        { "a name twice", R"(["a","b","a","b"])", { "a", "b" } },
        { "not a list", R"({"a":1})", {} },
        { "a number in the list", R"(["a",1,"b"])", { "a" } },
        { "a name that does not end", R"(["a","b)", { "a" } },
        { "a list that does not end", R"(["a","b")", { "a", "b" } },
        { "100,000 names", "[" + many.joinIntoString (",") + "]", first },
        { "100,000 times one name", "[" + juce::StringArray::fromTokens (juce::String::repeatedString ("\"x\" ", 100000), false).joinIntoString (",") + "]", { "x" } },
    };

    DeviceSettings settings;

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        settings.setString (SettingsKeys::pendingSignOuts, c.text);
        EXPECT_EQ (settings.getNameList (SettingsKeys::pendingSignOuts).joinIntoString ("|"), c.names.joinIntoString ("|"));
    }

    const auto readCostMs = [&settings] (const juce::String& text, int readsPerRun)
    {
        settings.setString (SettingsKeys::pendingSignOuts, text);
        auto least = std::numeric_limits<double>::max();

        for (int run = 0; run < 5; ++run)
        {
            const auto start = threadCpuMs();
            for (int read = 0; read < readsPerRun; ++read)
                settings.getNameList (SettingsKeys::pendingSignOuts);
            least = std::min (least, threadCpuMs() - start);
        }

        return least;
    };
    const auto listOf = [] (const juce::StringArray& items, int count)
    {
        juce::StringArray list;
        for (int i = 0; i < count; ++i)
            list.add (items[i % items.size()]);
        return "[" + list.joinIntoString (",") + "]";
    };
    const struct
    {
        const char* what;
        juce::StringArray items;
        int shortLength, readsPerRun;
        double mostGrowth; // for sixteen times the length
    } growths[] = {
        { "distinct names, of which the first are read", many, 6250, 10, 4.0 },
        { "one name repeated, read through", { "\"x\"" }, 2500, 1, 48.0 },
    };

    for (auto& g : growths)
    {
        SCOPED_TRACE (g.what);
        const auto shortCost = readCostMs (listOf (g.items, g.shortLength), g.readsPerRun);
        const auto longCost = readCostMs (listOf (g.items, 16 * g.shortLength), g.readsPerRun);
        EXPECT_LT (longCost, g.mostGrowth * shortCost)
            << shortCost << " ms for " << g.shortLength << " names, " << longCost << " ms for sixteen times as many";
    }

    // Listing a name in a full list keeps the newest names; taking the last one out leaves nothing.
    settings.setString (SettingsKeys::pendingSignOuts, "[" + many.joinIntoString (",") + "]");
    settings.setNameListed (SettingsKeys::pendingSignOuts, "mine", true);
    auto expected = first;
    expected.remove (0);
    expected.add ("mine");
    EXPECT_EQ (settings.getNameList (SettingsKeys::pendingSignOuts).joinIntoString ("|"), expected.joinIntoString ("|"));
    EXPECT_LT (settings.getString (SettingsKeys::pendingSignOuts, {}).length(), 2000) << "the stored list is cut";

    settings.setString (SettingsKeys::pendingSignOuts, R"(["mine"])");
    settings.setNameListed (SettingsKeys::pendingSignOuts, "mine", false);
    EXPECT_EQ (settings.getString (SettingsKeys::pendingSignOuts, "(none)"), "");
}

TEST_F (SettingsTest, SettingTheSameValueDoesNotRewriteTheFile)
{
    DeviceSettings settings;
    settings.setBool ("welcome_seen", true);
    const auto inode = inodeOf (file());
    const auto modified = settings.getLastModifiedMs();
    ASSERT_GT (inode, 0);
    EXPECT_GT (modified, 0);

    settings.setBool ("welcome_seen", true);
    EXPECT_EQ (inodeOf (file()), inode); // every save replaces the file, so a save would show here

    settings.setBool ("welcome_seen", false);
    EXPECT_NE (inodeOf (file()), inode);
}

TEST_F (SettingsTest, AnotherWriterIsSeenAtTheNextReadWithinTheSameSecond)
{
    DeviceSettings mine;
    DeviceSettings theirs; // a second store on the same file stands in for another process here

    for (int zoom : { 125, 150, 100, 150 })
    {
        theirs.setInt ("zoom_percent", zoom);
        EXPECT_EQ (mine.getInt ("zoom_percent", 0), zoom);
    }

    // A setter rereads first, so it keeps what the other wrote.
    theirs.setString ("footer_message_id", "f1");
    mine.setBool ("welcome_seen", true);
    DeviceSettings fresh;
    EXPECT_EQ (fresh.getString ("footer_message_id", {}), "f1");
    EXPECT_TRUE (fresh.getBool ("welcome_seen", false));
}

TEST_F (SettingsTest, ADeletedFileKeepsTheValuesInMemoryAndALaterFileIsRead)
{
    DeviceSettings settings;
    settings.setInt ("zoom_percent", 150);
    ASSERT_TRUE (file().deleteFile());
    EXPECT_EQ (settings.getInt ("zoom_percent", 100), 150);
    EXPECT_EQ (settings.getLastModifiedMs(), 0);

    {
        DeviceSettings other;
        other.setInt ("window_opens", 7);
    }

    EXPECT_EQ (settings.getInt ("window_opens", 0), 7);
}

TEST_F (SettingsTest, SettingsFolderVariableSetEmptyAndUnset)
{
    const auto appData = juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory);
    const auto documents = juce::File::getSpecialLocation (juce::File::userDocumentsDirectory);

    {
        // Set: the file directly in that folder, no product folder in between.
        EXPECT_EQ (DeviceSettings::settingsFile(), folder.get().getChildFile ("settings.xml"));
        EXPECT_EQ (myPresetsFolder(), folder.get().getChildFile ("My Presets"));
        DeviceSettings settings;
        EXPECT_EQ (settings.getFile(), folder.get().getChildFile ("settings.xml"));
    }

    for (std::optional<std::string> value : { std::optional<std::string> (""), std::optional<std::string>() })
    {
        ScopedEnv variable ("KESTRUNEL_SETTINGS_DIR", value);
        EXPECT_EQ (DeviceSettings::settingsFile(), appData.getChildFile ("Zarmik Kestrunel").getChildFile ("settings.xml"));
        EXPECT_EQ (appDataFolder(), appData.getChildFile ("Zarmik Kestrunel"));
        EXPECT_EQ (myPresetsFolder(), documents.getChildFile ("Zarmik").getChildFile ("My Presets"));
    }
}

TEST_F (SettingsTest, CloudDeploymentValuesArePlaceholderSettingsUntilConfigured)
{
    {
        ScopedEnv noCloud ("KESTRUNEL_CLOUD_URL", std::nullopt);
        auto config = CloudConfig::load();
        EXPECT_EQ (config.environment, CloudEnvironment::production);

        for (auto& k : CloudConfig::deploymentKeys())
        {
            SCOPED_TRACE (k.key);
            EXPECT_TRUE (CloudConfig::isPlaceholder (config.*(k.field)));
        }
    }

    {
        DeviceSettings settings;
        settings.setString ("cloud_api_base", "https://api.example.com//");
        settings.setString ("mixpanel_project_token", "0123456789abcdef0123456789abcdef");
    }

    ScopedEnv noCloud ("KESTRUNEL_CLOUD_URL", std::nullopt);
    auto config = CloudConfig::load();
    EXPECT_EQ (config.apiBase, "https://api.example.com");
    EXPECT_FALSE (CloudConfig::isPlaceholder (config.apiBase));
    EXPECT_FALSE (CloudConfig::isPlaceholder (config.mixpanelToken));
    EXPECT_TRUE (CloudConfig::isPlaceholder (config.apiKey));
}

TEST_F (SettingsTest, AValueCreatedOnceIsSharedByEveryStore)
{
    DeviceSettings a, b;
    EXPECT_EQ (a.getOrCreateString ("analytics_device_id", [] { return juce::String ("first"); }), "first");
    EXPECT_EQ (b.getOrCreateString ("analytics_device_id", [] { return juce::String ("second"); }), "first");
    b.setString ("analytics_device_id", {});
    EXPECT_EQ (a.getOrCreateString ("analytics_device_id", [] { return juce::String ("third"); }), "third");
}

//==============================================================================
namespace
{
/** What the framework's own reader finds in the settings file. */
std::map<juce::String, juce::String> frameworkValues (const juce::File& f)
{
    juce::PropertiesFile::Options options;
    options.storageFormat = juce::PropertiesFile::storeAsXML;
    options.ignoreCaseOfKeyNames = false;
    options.doNotSave = true;
    juce::PropertiesFile reference (f, options);
    std::map<juce::String, juce::String> values;
    auto& all = reference.getAllProperties();
    for (int i = 0; i < all.size(); ++i)
        values[all.getAllKeys()[i]] = all.getAllValues()[i];
    return values;
}

juce::String repeated (const char* text, int times)
{
    juce::String s;
    s.preallocateBytes ((size_t) times * strlen (text));
    for (int i = 0; i < times; ++i)
        s << text;
    return s;
}
} // namespace

TEST_F (SettingsTest, EveryValueReadsAsTheFrameworksOwnReaderReadsIt)
{
    // Files as the framework and older copies of this program wrote them, a value that is XML
    // held as the VALUE's element among them.
    const char* header = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    const struct
    {
        const char* name;
        juce::String text;
    } cases[] = {
        { "attributes and entities",
          juce::String (header) + "<PROPERTIES>\n  <VALUE name=\"zoom_percent\" val=\"125\"/>\n"
              "  <VALUE name=\"footer_message_id\" val=\"a &amp; b &lt;c&gt; &quot;d&quot; &apos;e&apos; &#10;&#x41;&#233;\"/>\n"
              "  <VALUE name='cloud_api_base' val='https://api.example.com'/>\n</PROPERTIES>\n" },
        { "a value held as an element",
          juce::String (header) + "<PROPERTIES><VALUE name=\"footer_message_id\"><b class=\"x\">bold &amp; <i>it</i> &#x41;</b></VALUE>"
              "<VALUE name=\"zoom_percent\" val=\"150\"/></PROPERTIES>" },
        { "text, CDATA, comments, instructions and line ends",
          juce::String (juce::CharPointer_UTF8 ("\xef\xbb\xbf")) + header + "<!-- kept by hand -->\n<PROPERTIES>\r\n <?note x?>\r\n"
              "  <VALUE name=\"a\"><x>one\r\ntwo\rthree <!-- c --> four</x></VALUE>\r\n"
              "  <VALUE name=\"b\"><x><![CDATA[<not> & element]]></x></VALUE>\r\n"
              "  <VALUE name=\"c\" val=\"first\"/><VALUE name=\"c\" val=\"last\"/><VALUE val=\"no name\"/>\r\n"
              "  <OTHER name=\"d\" val=\"not a value\"/></PROPERTIES>\r\n" },
        { "an element after text in a value held as an element",
          juce::String (header) + "<PROPERTIES><VALUE name=\"mixed\"><x>text<b><c/>more<d><e/></d></b>tail</x></VALUE></PROPERTIES>" },
        { "nesting well within the limit", juce::String (header) + "<PROPERTIES><VALUE name=\"deep\">" + repeated ("<a>", 200)
                                                + "x" + repeated ("</a>", 200) + "</VALUE></PROPERTIES>" },
        { "empty", juce::String (header) + "<PROPERTIES/>" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ASSERT_TRUE (file().replaceWithText (c.text, false, false, nullptr));
        const auto expected = frameworkValues (file());
        EXPECT_EQ (expected.empty(), juce::String (c.name) == "empty");
        DeviceSettings settings;
        for (const auto& [key, value] : expected)
            EXPECT_EQ (settings.getString (key, "(missing)"), value) << key;
        EXPECT_EQ (settings.getString ("d", "(missing)"), "(missing)");

        // Written back, every value is text the framework reads the same.
        settings.setString ("window_opens", "1");
        auto written = frameworkValues (file());
        written.erase ("window_opens");
        EXPECT_EQ (written, expected);
    }
    EXPECT_EQ (frameworkValues (file()).count ("deep"), 0u);
}

TEST_F (SettingsTest, AValueThatIsDeepXmlIsStoredAsTextAndReadBack)
{
    // The footer message id comes from the cloud: thirty thousand "<a>" is text like any other.
    const auto deep = repeated ("<a>", 30000);
    {
        DeviceSettings settings;
        settings.setString (SettingsKeys::footerMessageId, deep);
        settings.setString (SettingsKeys::footerMessageDay, "2026-12-13");
    }
    // (The framework's own reader takes seconds over a value of sixty thousand entities: the
    // layout it reads is checked with smaller values above.)
    EXPECT_FALSE (file().loadFileAsString().contains ("<a>"));
    DeviceSettings reread;
    EXPECT_EQ (reread.getString (SettingsKeys::footerMessageId, {}), deep);
    reread.setBool (SettingsKeys::welcomeSeen, true);
    EXPECT_EQ (DeviceSettings().getString (SettingsKeys::footerMessageId, {}), deep);
}

TEST_F (SettingsTest, AFileTheReaderRefusesIsReadAsDefaultsAndNeverSavedOver)
{
    const juce::String keys = "<VALUE name=\"cloud_api_base\" val=\"https://api.example.com\"/>"
                              "<VALUE name=\"firebase_api_key\" val=\"key-1\"/>";
    const struct
    {
        const char* name;
        std::string bytes;
    } cases[] = {
        { "nested thirty thousand deep", ("<PROPERTIES>" + keys + "<VALUE name=\"x\">" + repeated ("<a>", 30000)
                                             + repeated ("</a>", 30000) + "</VALUE></PROPERTIES>").toStdString() },
        { "nested past the limit", ("<PROPERTIES>" + keys + "<VALUE name=\"x\">" + repeated ("<a>", 300)
                                       + repeated ("</a>", 300) + "</VALUE></PROPERTIES>").toStdString() },
        { "a document type with an entity",
          ("<!DOCTYPE PROPERTIES [<!ENTITY e \"<a/>\">]><PROPERTIES>" + keys + "<VALUE name=\"x\">&e;</VALUE></PROPERTIES>").toStdString() },
        { "an entity of no document type", ("<PROPERTIES>" + keys + "<VALUE name=\"x\">&<a><a>;</VALUE></PROPERTIES>").toStdString() },
        { "cut short", ("<PROPERTIES>" + keys + "<VALUE name=\"x\" val=\"1").toStdString() },
        { "not UTF-8", ("<PROPERTIES>" + keys).toStdString() + "<VALUE name=\"x\" val=\"\xff\"/></PROPERTIES>" },
        { "an element of more attributes than one may carry",
          ("<PROPERTIES>" + keys + "<VALUE name=\"x\" val=\"1\"" + repeated (" a=\"\"", maxPropertiesXmlAttributes)
           + "/></PROPERTIES>").toStdString() },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ASSERT_TRUE (file().replaceWithData (c.bytes.data(), c.bytes.size()));
        juce::MemoryBlock before;
        ASSERT_TRUE (file().loadFileAsData (before));
        OutputCapture capture;
        {
            DeviceSettings settings;
            EXPECT_EQ (settings.getString ("cloud_api_base", "default"), "default");
            settings.setInt (SettingsKeys::zoomPercent, 150);
            EXPECT_EQ (settings.getInt (SettingsKeys::zoomPercent, 100), 150); // in memory for this run
            EXPECT_EQ (settings.countWindowOpen(), 1);
        }
        juce::MemoryBlock after;
        ASSERT_TRUE (file().loadFileAsData (after));
        EXPECT_TRUE (after == before);
        const auto log = capture.text();
        EXPECT_NE (log.find ("settings file " + file().getFullPathName().toStdString() + " could not be read"), std::string::npos) << log;
    }
}

// The file is written as the framework writes it, byte for byte (its header, its line ends, its
// line wrapping between long attributes, its escapes), since the framework's reader and older
// copies of the program read it; but in time growing with the values, where appending each value
// to the framework's element walked all the values before it.
TEST_F (SettingsTest, TheFileIsWrittenAsTheFrameworkWritesItInTimeGrowingWithTheValues)
{
    const auto frameworkText = [] (const juce::StringPairArray& values)
    {
        juce::XmlElement document ("PROPERTIES");
        for (int i = 0; i < values.size(); ++i)
        {
            auto* e = document.createNewChildElement ("VALUE");
            e->setAttribute ("name", values.getAllKeys()[i]);
            e->setAttribute ("val", values.getAllValues()[i]);
        }
        return document.toString();
    };
    const auto pairs = [] (std::initializer_list<std::pair<const char*, juce::String>> list)
    {
        juce::StringPairArray values (false);
        for (auto& [key, value] : list)
            values.set (key, value);
        return values;
    };
    const juce::StringPairArray cases[] = {
        pairs ({}),
        pairs ({ { "zoom_percent", "125" }, { "welcome_seen", "1" }, { "footer_message_id", "" } }),
        pairs ({ { "a_name_long_enough_that_the_framework_wraps_the_line_before_its_value", "x" },
                 { "short", repeated ("v", 200) } }),
        pairs ({ { "escapes", "a & b <c> \"d\" 'e'\r\n\t\x01 end" },
                 { "text", juce::String (juce::CharPointer_UTF8 ("Gr\xc3\xbc\xc3\x9f" "e \xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d \xf0\x9f\x8e\xa4")) },
                 { "xml", "<VALUE name=\"x\"/><!-- c --><![CDATA[ ]]>" } }),
    };

    for (const auto& values : cases)
        EXPECT_EQ (writePropertiesXml (values), frameworkText (values));

    // One change to a file of the most values the reader takes (with the one changed) rewrites
    // them all, in time growing with their number: the framework's own append took 17 s for this
    // in an optimised build (and minutes here). The processor time of one change to a file of a
    // sixteenth as many values, measured in the same run, is the yardstick (a linear rewrite grows
    // about sixteenfold, the framework's quadratic one about 256-fold).
    const int count = maxPropertiesXmlElements - 2;
    const auto changeCostMs = [this] (int values)
    {
        juce::MemoryOutputStream text;
        text << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n\n<PROPERTIES>\n";
        for (int i = 0; i < values; ++i)
            text << "  <VALUE name=\"key_" << i << "\" val=\"" << i << "\"/>\n";
        text << "</PROPERTIES>\n";
        EXPECT_TRUE (file().replaceWithData (text.getData(), text.getDataSize()));
        DeviceSettings settings;
        const auto start = threadCpuMs();
        settings.setInt (SettingsKeys::windowOpens, 1);
        return threadCpuMs() - start;
    };
    const auto few = std::min (changeCostMs (count / 16), changeCostMs (count / 16));
    const auto all = changeCostMs (count);
    EXPECT_LT (all, 48.0 * std::max (few, 1.0)) << "a sixteenth of the values: " << few << " ms of processor time";

    PropertyValues saved;
    ASSERT_TRUE (readPropertiesXml (file().loadFileAsString(), saved));
    ASSERT_EQ ((int) saved.size(), count + 1);
    EXPECT_EQ (saved.front(), std::make_pair (juce::String ("key_0"), juce::String ("0")));
    EXPECT_EQ (saved[(size_t) count - 1], std::make_pair ("key_" + juce::String (count - 1), juce::String (count - 1)));
    EXPECT_EQ (saved.back(), std::make_pair (juce::String ("window_opens"), juce::String ("1")));
}
