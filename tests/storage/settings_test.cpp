/*
 * Checks how settings travel between memory and the file at Paths::settingsFile(), and how random
 * tokens and theme colours are computed. The storage cases mostly plant a file, call
 * Settings::load and compare fields, and several also read the raw bytes on disk with slurp to see
 * whether loading wrote anything. Three starting states are kept apart: no file or a non-object
 * leaves the disk alone, an object without credentials is completed and written back, and an
 * object with credentials keeps its own. The token and palette tests at the end need no settings
 * file.
 */
#include "storage/settings.h"

#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "storage/paths.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace {

// The alphabet is a to z without i, l and o, plus the digits 2 to 9: 23 + 8 = 31 characters. An
// empty string passes too, so the length has to be checked separately.
bool tokenLetters(const std::string& s) {
    return s.find_first_not_of("abcdefghjkmnpqrstuvwxyz23456789") == std::string::npos;
}

class SettingsTest : public TempHomeTest {};

}  // namespace

TEST_F(SettingsTest, NoFileGivesDefaultsAndWritesNothing) {
    auto s = Settings::load();
    EXPECT_EQ(s->pingMode, "proxy");
    EXPECT_EQ(s->splitMode, "off");
    EXPECT_TRUE(s->splitApps.empty());
    EXPECT_EQ(s->theme, "blackwhite");
    EXPECT_EQ(s->blobs, "auto");
    // False here but true after loading "{}": a missing file and an empty object are different
    // states.
    EXPECT_FALSE(s->themeAsked);
    EXPECT_FALSE(s->pushVpn || s->ruDirect || s->share);
    EXPECT_EQ(s->shareUser, "");
    EXPECT_EQ(s->sharePass, "");
    EXPECT_FALSE(Paths::exists(Paths::settingsFile()));
}

TEST_F(SettingsTest, FileThatIsNoObjectGivesDefaults) {
    // Four texts are valid JSON of another kind; the third is an object cut off after a key, which
    // does not parse at all.
    for (const char* text : {"[]", "\"theme\"", "{\"theme\":", "42", "null"}) {
        ASSERT_TRUE(Paths::write(Paths::settingsFile(), text));
        // Taken from disk after the write, because the stored bytes need not equal the text given
        // to Paths::write.
        std::string before = slurp(Paths::settingsFile());
        auto s = Settings::load();
        EXPECT_FALSE(s->themeAsked) << text;
        EXPECT_EQ(s->shareUser, "") << text;
        EXPECT_EQ(slurp(Paths::settingsFile()), before) << text;
    }
}

TEST_F(SettingsTest, EmptyObjectGeneratesCredentialsAndRewritesTheFile) {
    ASSERT_TRUE(Paths::write(Paths::settingsFile(), "{}"));
    auto s = Settings::load();
    EXPECT_TRUE(s->themeAsked);
    EXPECT_EQ(s->theme, "blackwhite");
    // "kv" plus four random letters. The assertion stops the test on a wrong size, since substr(2)
    // throws on a string shorter than two characters.
    ASSERT_EQ(s->shareUser.size(), 6u);
    EXPECT_TRUE(s->shareUser.starts_with("kv"));
    EXPECT_TRUE(tokenLetters(s->shareUser.substr(2)));
    ASSERT_EQ(s->sharePass.size(), 8u);
    EXPECT_TRUE(tokenLetters(s->sharePass));

    // The raw file carries the sealed prefix, so the JSON has to be fetched through Paths::read
    // rather than slurp.
    EXPECT_TRUE(slurp(Paths::settingsFile()).starts_with("GCM1:"));
    auto stored = J::parse(Paths::read(Paths::settingsFile()));
    ASSERT_TRUE(stored && stored->is_object());
    // The whole object is compared, so a member that is added, dropped or renamed in the saved
    // form fails here until this list is updated.
    const Json want = {
        {"pingMode", "proxy"},   {"splitMode", "off"},        {"splitApps", Json::array()},
        {"theme", "blackwhite"}, {"themeV2", true},           {"blobs", "auto"},
        {"themeAsked", true},    {"pushVpn", false},          {"ruDirect", false},
        {"share", false},        {"shareUser", s->shareUser}, {"sharePass", s->sharePass}};
    EXPECT_EQ(*stored, want);

    // Next time the credentials are there: same values, and the file is left as it is.
    std::string disk = slurp(Paths::settingsFile());
    auto again = Settings::load();
    EXPECT_EQ(again->shareUser, s->shareUser);
    EXPECT_EQ(again->sharePass, s->sharePass);
    EXPECT_EQ(slurp(Paths::settingsFile()), disk);
}

TEST_F(SettingsTest, StoredMembersAreTakenOnlyWhenValid) {
    // Appended to each case so that load finds credentials and has none to generate, which lets
    // the loop expect fixed values.
    const std::string creds = R"("shareUser":"kvabcd","sharePass":"abcdefgh")";
    // Each check looks at the one thing its members should change. A stored theme counts only if
    // themeV2 is present, whatever its value: "pink" alone falls back to "blackwhite", while
    // "pink" with themeV2 false is kept. Matching is case-sensitive, and wrong types give the
    // default. A stored ruDirect of true still loads as false, and a stored themeAsked of false
    // loads as true.
    struct Case {
        std::string members;
        void (*check)(const Settings&);
    } cases[] = {
        {R"("theme":"pink")", [](const Settings& s) { EXPECT_EQ(s.theme, "blackwhite"); }},
        {R"("theme":"pink","themeV2":false)",
         [](const Settings& s) { EXPECT_EQ(s.theme, "pink"); }},
        {R"("theme":"PINK","themeV2":true)",
         [](const Settings& s) { EXPECT_EQ(s.theme, "blackwhite"); }},
        {R"("theme":7,"themeV2":true)",
         [](const Settings& s) { EXPECT_EQ(s.theme, "blackwhite"); }},
        {R"("ruDirect":true)", [](const Settings& s) { EXPECT_FALSE(s.ruDirect); }},
        {R"("pingMode":"direct")", [](const Settings& s) { EXPECT_EQ(s.pingMode, "proxy"); }},
        {R"("themeAsked":false)", [](const Settings& s) { EXPECT_TRUE(s.themeAsked); }},
        {R"("blobs":"ON")", [](const Settings& s) { EXPECT_EQ(s.blobs, "auto"); }},
        {R"("blobs":"off")", [](const Settings& s) { EXPECT_EQ(s.blobs, "off"); }},
        {R"("splitMode":"bypass")", [](const Settings& s) { EXPECT_EQ(s.splitMode, "bypass"); }},
        {R"("splitMode":"all")", [](const Settings& s) { EXPECT_EQ(s.splitMode, "off"); }},
        {R"("splitApps":["a","",null,5])",
         [](const Settings& s) {
             // The empty string and null are dropped, while the number 5 is kept as the text "5".
             EXPECT_EQ(s.splitApps, (std::vector<std::string>{"a", "5"}));
         }},
        {R"("splitApps":"a")", [](const Settings& s) { EXPECT_TRUE(s.splitApps.empty()); }},
        {R"("pushVpn":true,"share":true)",
         [](const Settings& s) { EXPECT_TRUE(s.pushVpn && s.share); }},
        {R"("pushVpn":"true","share":1)",
         [](const Settings& s) { EXPECT_FALSE(s.pushVpn || s.share); }},
        {R"("unknown":{"x":1})", [](const Settings& s) { EXPECT_EQ(s.theme, "blackwhite"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.members);
        // For the members "blobs":"off" this writes
        // {"blobs":"off","shareUser":"kvabcd","sharePass":"abcdefgh"}.
        ASSERT_TRUE(Paths::write(Paths::settingsFile(), "{" + c.members + "," + creds + "}"));
        auto s = Settings::load();
        c.check(*s);
        EXPECT_EQ(s->shareUser, "kvabcd");
        EXPECT_EQ(s->sharePass, "abcdefgh");
    }
    // Credentials of another type are read as text.
    ASSERT_TRUE(Paths::write(Paths::settingsFile(), R"({"shareUser":12,"sharePass":true})"));
    auto s = Settings::load();
    EXPECT_EQ(s->shareUser, "12");
    // A boolean true becomes "1", not "true".
    EXPECT_EQ(s->sharePass, "1");
}

TEST_F(SettingsTest, SavedSettingsComeBack) {
    Settings s;
    s.theme = "emerald";
    s.blobs = "on";
    s.themeAsked = true;
    s.ruDirect = true;
    s.splitMode = "only";
    s.splitApps = {"firefox", "Телеграм"};
    s.shareUser = "kvuser";
    s.sharePass = "pass/word";
    s.save();
    // The slash must be stored as it is, not as the equally valid JSON escape \/.
    EXPECT_NE(Paths::read(Paths::settingsFile()).find("\"pass/word\""), std::string::npos);
    auto back = Settings::load();
    EXPECT_EQ(back->theme, "emerald");
    EXPECT_EQ(back->blobs, "on");
    EXPECT_EQ(back->splitMode, "only");
    EXPECT_EQ(back->splitApps, s.splitApps);
    // It was true when saved; load does not bring it back.
    EXPECT_FALSE(back->ruDirect);
    EXPECT_EQ(back->sharePass, "pass/word");
}

TEST_F(SettingsTest, FailedSaveIsLoggedWithoutTheSecret) {
    // A directory under the file's name makes the save fail even for root, which a permission
    // change would not.
    std::filesystem::create_directories(Paths::settingsFile());
    Settings s;
    s.sharePass = "topsecretpass";
    s.save();
    std::string log = slurp(Paths::appLog());
    EXPECT_NE(log.find("Ошибка сохранения данных"), std::string::npos);
    EXPECT_EQ(log.find("topsecretpass"), std::string::npos);
}

TEST(RandomToken, LengthAndUniformLetters) {
    EXPECT_EQ(Settings::randomToken(0), "");
    EXPECT_EQ(Settings::randomToken(1).size(), 1u);
    // 10000 expected per letter; a modulo bias would give some letters about 11250. The bounds
    // are six standard deviations wide.
    std::string big = Settings::randomToken(310000);
    ASSERT_EQ(big.size(), 310000u);
    std::map<char, int> counts;
    for (char c : big) ++counts[c];
    // With 31 distinct characters here and each one accepted by tokenLetters below, the token uses
    // exactly the whole alphabet.
    EXPECT_EQ(counts.size(), 31u);
    for (const auto& [c, n] : counts) {
        EXPECT_TRUE(tokenLetters(std::string(1, c))) << c;
        EXPECT_NEAR(n, 10000, 600) << c;
    }
}

TEST(ThemePalette, Colours) {
    // The bytes from high to low are red, green and blue: 0x0B is 11, 0x07 is 7 and 0x16 is 22.
    // Dividing by 255 maps 0xFF to exactly 1.
    auto c = ThemePalette::rgb(0x0B0716);
    EXPECT_DOUBLE_EQ(c.r, 11 / 255.0);
    EXPECT_DOUBLE_EQ(c.g, 7 / 255.0);
    EXPECT_DOUBLE_EQ(c.b, 22 / 255.0);
    EXPECT_EQ(ThemePalette::rgb(0xFFFFFF), (ThemePalette::Color{1, 1, 1}));
    // The last two rows are names that match no theme, one by letter case and one by being empty;
    // both get the blackwhite colour.
    struct Case {
        const char* theme;
        uint32_t colour;
    } cases[] = {{"violet", 0x0B0716},
                 {"emerald", 0x03110C},
                 {"pink", 0x13060D},
                 {"whiteblack", 0xF2F2F5},
                 {"blackwhite", 0x050505},
                 {"Pink", 0x050505},
                 {"", 0x050505}};
    for (const auto& k : cases)
        EXPECT_EQ(ThemePalette::bg(k.theme), ThemePalette::rgb(k.colour)) << k.theme;
}
