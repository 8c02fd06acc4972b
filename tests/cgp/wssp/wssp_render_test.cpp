// Pages rendered with one dictionary of page variables: every construct of the language,
// with the exact HTML it writes.

#include <gtest/gtest.h>

#include <string>

#include "lar/date_time.h"
#include "wssp_test_support.h"

namespace {

using namespace wssp_test;
using test_support::TempDir;

// 5 January 2024, 15:07:09 UTC, a Friday.
const char* const friday = "1704467229";

// Every rendering case reads this one dictionary. "flag" (YES) and "off" (NO) serve as the true
// and false conditions. "list" and "colors" are two-element arrays to loop over and to fill menus,
// and "none" is an empty array. "breakout", "form", "specials", "auto" and "marks" carry quotes,
// angle brackets and ampersands to show escaping. "names" maps "NO" as well as two colours, so
// BOOLMENU ... DISPLAY names relabels only the NO option and keeps "YES".
cgp::DataSet page_variables() {
    // A static dictionary used as the parent of "prefs". "prefs" itself holds only "size", so
    // %%prefs.color%% finds "blue" here and KeyFromParent writes "10,blue". For this inherited
    // value, InheritedValueSelectsDefault expects the -1 default option to be the selected one.
    static const cgp::DataSet defaults = dictionary_of({{"color", text("blue")}});
    // Variable names match in any case (%%NAME%% finds "name"), but a quoted key keeps its case.
    // "dict" holds both "key" and "Key", so dict.KEY gives "v" while dict."Key" gives "V".
    return dictionary_of({
        {"name", text("World")},
        {"x", text("a<b")},
        {"js", text("it's \"q\" \\ x\nend")},
        {"crlf", text("a\r\nb")},
        {"list", array_of({text("a"), text("b")})},
        {"none", array_of({})},
        {"str", text("abc")},
        {"t0", text("0")},
        {"t", text(friday)},
        {"flag", text("YES")},
        {"off", text("NO")},
        {"dict", dictionary_of({{"key", text("v")}, {"Key", text("V")}})},
        {"prefs", dictionary_of({{"size", text("10")}}, defaults)},
        {"colors", array_of({text("red"), text("green")})},
        {"green", text("green")},
        {"blue", text("blue")},
        {"d", text("Auto")},
        {"n", text("20")},
        {"minus", text("-1")},
        {"names", dictionary_of({{"red", text("Rot")}, {"green", text("Grun")}, {"NO", text("Nein")}})},
        {"url", text("a b&c/d")},
        {"DatePictures", dictionary_of({{"iso", text("^y-^N-^D")}})},
        {"session", dictionary_of({{"id", text("s1")}})},
        {"breakout", text("\"><b>x</b>")},
        {"form", text("a&b 'c'")},
        {"specials", array_of({text("\"><b>x</b>"), text("a&b 'c'")})},
        {"auto", text("<auto>")},
        {"marks", dictionary_of({{"NO", text("<no>")}, {"YES", text("Ja & \"yes\"")}})},
    });
}

// One row of the case table: a page source and the exact HTML it must render to with
// page_variables().
struct RenderCase {
    // Becomes the test's name suffix through the name generator at the end of
    // INSTANTIATE_TEST_SUITE_P, so it must be unique and made only of letters, digits and
    // underscores.
    const char* name;
    std::string page;
    // Compared whole and byte for byte, so a stray space or newline fails the case.
    std::string html;
};

// Holds no state of its own; each case supplies its page through GetParam().
class Rendering : public ::testing::TestWithParam<RenderCase> {};

// Writes the page into a fresh scratch skin, loads it as a tree and renders it to a string. A page
// that does not parse gives an empty root and stops the case before rendering. The page source is
// streamed with each failure so the failing construct can be seen.
TEST_P(Rendering, WritesExactHtml) {
    TempDir skin;
    // skin.write returns the path of the file it wrote, and load takes that path.
    auto root = cgp::WSSPPage::load(skin.write("page.wssp", GetParam().page));
    ASSERT_TRUE(root) << GetParam().page;
    EXPECT_EQ(render_to_string(root.get(), page_variables()), GetParam().html) << GetParam().page;
}

// Each case runs as Constructs/Rendering.WritesExactHtml/<name>. Traced example: FOREACH over list
// = [a, b] writes "[a,0,1,YES,YES]" then "[b,1,2,NO,NO]", with INDEX counting from 0 and INDEX1
// from 1. After ENDFOR the loop name writes nothing, hence "()". ENUMMENU green IN colors finds
// "green" at index 1 and selects value 1. With DEFAULT d, a -1 option labelled "Auto *" comes
// first and is selected when the value (blue, or -1) matches no choice. Without a default, option
// 0 is selected instead.
INSTANTIATE_TEST_SUITE_P(
    Constructs, Rendering,
    ::testing::Values(
        // Variables and keys.
        RenderCase{"PlainText", "<p>Hi</p>\n<!-- c -->\n", "<p>Hi</p>\n<!-- c -->\n"},
        RenderCase{"Variable", "Hello %%name%%!", "Hello World!"},
        RenderCase{"VariableNameAnyCase", "%%NAME%%", "World"}, RenderCase{"RawIsNotEscaped", "%%x%%", "a<b"},
        RenderCase{"MissingAndArrayWriteNothing", "[%%nothing%%%%list%%]", "[]"},
        RenderCase{"Key", "%%dict.key%%|%%dict.KEY%%|%%dict.\"Key\"%%|%%dict.absent%%", "v|v|V|"},
        RenderCase{"KeyFromParent", "%%prefs.size%%,%%prefs.color%%", "10,blue"},
        RenderCase{"StringLiteral", "%%\"lit\"%%", "lit"}, RenderCase{"Session", "%%SESSION(id)%%", "s1"},
        // Formats.
        RenderCase{"Html", "%%HTML:x%% %%html:js%%", "a&lt;b it&#39;s &quot;q&quot; \\ x\nend"},
        RenderCase{"HtmlCannotLeaveQuotedAttributes", "<a title='%%HTML:breakout%%' alt=\"%%HTML:form%%\">",
                   "<a title='&quot;&gt;&lt;b&gt;x&lt;/b&gt;' alt=\"a&amp;b &#39;c&#39;\">"},
        RenderCase{"HtmlEscapesAmpersandFirst", "%%HTML:\"&lt;\"%%", "&amp;lt;"},
        RenderCase{"JavaScript", "%%JAVASCRIPT:js%%", "it\\'s \\\"q\\\" \\\\ x\\nend"},
        RenderCase{"JavaScriptCannotCloseScript", "%%JAVASCRIPT:\"</script>\"%%", "\\x3C/script>"},
        RenderCase{"JavaScriptCarriageReturn", "%%JAVASCRIPT:crlf%%", "a\\r\\nb"},
        RenderCase{"HtmlVariantsEscape", "%%HTMLUTF8:x%%|%%HTMLTRUNCATED(2):x%%|%%HTMLSUBST(name):x%%",
                   "a&lt;b|a&lt;b|a&lt;b"},
        RenderCase{"Url", "%%URL:url%%", "a%20b%26c%2Fd"},
        RenderCase{"UnchangedFormats", "%%SIZE:x%%|%%MAILBOXNAME:x%%|%%TIME:str%%", "a<b|a<b|abc"},
        RenderCase{"Date", "%%DATE:t0%% %%DATE:t%%", "70/01/01 24/01/05"},
        RenderCase{"DateWeek", "%%DATEWEEK:t%%", "Fri, 24/01/05"},
        RenderCase{"DatetimeDefault", "%%DATETIME:t%%", "3:07:09 Fri 05-Jan-24"},
        RenderCase{"DatetimePicture", "%%DATETIME(\"^y-^N-^D\"):t0%%", "1970-01-01"},
        RenderCase{"DatetimeAllCodes", "%%DATETIME(\"^d/^n ^H^t ^s\"):t%%", "5/1 15PM 09"},
        RenderCase{"DatetimeNamedPicture", "%%DATETIME(iso):t%%", "2024-01-05"},
        RenderCase{"DatetimeUnknownName", "%%DATETIME(other):t%%", "3:07:09 Fri 05-Jan-24"},
        RenderCase{"DatetimeShortFarAway", "%%DATETIMESHORT:t0%%", "70/01/01"},
        // Conditions.
        RenderCase{"IfTrue", "<!--%%IF flag-->yes<!--%%ELSE-->no<!--%%ENDIF-->", "yes"},
        RenderCase{"IfFalse", "<!--%%IF off-->yes<!--%%ELSE-->no<!--%%ENDIF-->", "no"},
        RenderCase{"IfWithoutElse", "[<!--%%IF nothing-->yes<!--%%ENDIF-->]", "[]"},
        RenderCase{"ElifOnly", "<!--%%IF off-->A<!--%%ELIF flag-->B<!--%%ELIF flag-->C<!--%%ELSE-->D<!--%%ENDIF-->",
                   "B"},
        RenderCase{"KeywordsAnyCase", "<!--%%iF off-->A<!--%%eLiF FLAG-->B<!--%%EnDiF-->", "B"},
        RenderCase{"NestedIf", "<!--%%IF flag-->1<!--%%IF off-->2<!--%%ELSE-->3<!--%%ENDIF-->4<!--%%ENDIF-->",
                   "134"},
        RenderCase{"AndOr", "%%flag & off%% %%flag | off%% %%off | off%% %%flag & (off | flag)%%", "NO YES NO YES"},
        RenderCase{"Exists", "%%EXISTS(name)%% %%EXISTS(nothing)%% %%DOESNOTEXIST(nothing)%% %%NOT(name)%%",
                   "YES NO YES NO"},
        RenderCase{"Equals", "%%EQUALS(\"Abc\" AND \"aBC\")%% %%EQUALSNOCASE(\"Abc\" AND \"aBC\")%%", "NO YES"},
        RenderCase{"Contains",
                   "%%CONTAINS(\"b\" IN str)%% %%CONTAINS(\"a\" IN list)%% %%CONTAINS(\"key\" IN dict)%% "
                   "%%CONTAINS(\"z\" IN str)%% %%CONTAINS(list IN list)%%",
                   "YES YES YES NO NO"},
        RenderCase{"TypeTests",
                   "%%ISSTRING(str)%%%%ISARRAY(list)%%%%ISDICTIONARY(dict)%%%%ISDATA(str)%%%%ISARRAY(str)%%",
                   "YESYESYESNONO"},
        RenderCase{"Checked", "<input %%CHECKED(flag)%%>|%%CHECKED(off)%%|", "<input checked=\"checked\">||"},
        RenderCase{"ByName", "%%STRING(\"name\")%%|%%ARRAY(\"name\")%%|%%DICTIONARY(\"dict\").key%%", "World||v"},
        RenderCase{"Translate", "%%TRANSLATE(green USING names)%% %%TRANSLATE(blue USING names)%%", "Grun blue"},
        RenderCase{"NoValueCalls", "[%%MONTHNAMES()%%%%ISDATE(t)%%%%RANDOMELEMENT(list)%%%%NULL()%%]", "[]"},
        RenderCase{"IncludeArgOutsideInclude", "[%%INCLUDEARG(0)%%]", "[]"},
        // Loops.
        RenderCase{"Foreach",
                   "<!--%%FOREACH i IN list-->[%%i[]%%,%%INDEX:i%%,%%INDEX1:i%%,%%ISFIRST(i)%%,%%ISEVEN(i)%%]"
                   "<!--%%ENDFOR i-->(%%i[]%%%%INDEX:i%%%%ISFIRST(i)%%)",
                   "[a,0,1,YES,YES][b,1,2,NO,NO]()"},
        RenderCase{"ForallAnyCase", "<!--%%forall I in LIST-->%%i[]%%<!--%%endfor i-->", "ab"},
        RenderCase{"IsIndex", "<!--%%FOREACH i IN list-->%%ISINDEX(\"1\" IN i)%%<!--%%ENDFOR i-->", "NOYES"},
        RenderCase{"EmptyforOnString", "<!--%%FOREACH i IN str-->x<!--%%EMPTYFOR i-->empty<!--%%ENDFOR i-->",
                   "empty"},
        RenderCase{"EmptyArrayWithoutEmptyfor", "[<!--%%FOREACH i IN none-->x<!--%%ENDFOR i-->]", "[]"},
        RenderCase{"NestedLoops",
                   "<!--%%FOREACH i IN list--><!--%%FOREACH j IN colors-->%%i[]%%%%j[]%%,<!--%%ENDFOR j-->"
                   "<!--%%ENDFOR i-->",
                   "ared,agreen,bred,bgreen,"},
        RenderCase{"LoopElementKey", "<!--%%FOREACH p IN pages-->%%p[].title%%<!--%%ENDFOR p-->", ""},
        // Menus.
        RenderCase{"EnumMenu", "<!--%%ENUMMENU green IN colors-->",
                   "<option value=\"0\">red</option><option value=\"1\" selected=\"selected\">green</option>"},
        RenderCase{"EnumMenuDefault", "<!--%%ENUMMENU green DEFAULT d IN colors-->",
                   "<option value=\"-1\">Auto *</option><option value=\"0\">red</option>"
                   "<option value=\"1\" selected=\"selected\">green</option>"},
        RenderCase{"EnumMenuNoMatchSelectsDefault", "<!--%%ENUMMENU blue DEFAULT d IN colors-->",
                   "<option value=\"-1\" selected=\"selected\">Auto *</option><option value=\"0\">red</option>"
                   "<option value=\"1\">green</option>"},
        RenderCase{"EnumMenuNoMatchNoDefault", "<!--%%ENUMMENU blue IN colors-->",
                   "<option value=\"0\" selected=\"selected\">red</option><option value=\"1\">green</option>"},
        RenderCase{"EnumMenuMinusOneSelectsDefault", "<!--%%ENUMMENU minus DEFAULT d IN colors-->",
                   "<option value=\"-1\" selected=\"selected\">Auto *</option><option value=\"0\">red</option>"
                   "<option value=\"1\">green</option>"},
        RenderCase{"InheritedValueSelectsDefault", "<!--%%ENUMMENU prefs.color DEFAULT d IN colors-->",
                   "<option value=\"-1\" selected=\"selected\">Auto *</option><option value=\"0\">red</option>"
                   "<option value=\"1\">green</option>"},
        RenderCase{"StringMenuDisplay", "<!--%%STRINGMENU green IN colors DISPLAY names-->",
                   "<option value=\"red\">Rot</option><option value=\"green\" selected=\"selected\">Grun</option>"},
        RenderCase{"NumericMenu", "<!--%%NUMERICMENU n IN (10, 20, 30)-->",
                   "<option value=\"10\">10</option><option value=\"20\" selected=\"selected\">20</option>"
                   "<option value=\"30\">30</option>"},
        RenderCase{"BoolMenu", "<!--%%BOOLMENU off-->",
                   "<option value=\"0\" selected=\"selected\">NO</option><option value=\"1\">YES</option>"},
        RenderCase{"BoolMenuDefault", "<!--%%boolmenu flag default off display names-->",
                   "<option value=\"-1\">NO *</option><option value=\"0\">Nein</option>"
                   "<option value=\"1\" selected=\"selected\">YES</option>"},
        // Values and texts of options are escaped wherever they come from.
        RenderCase{"StringMenuEscapesValuesAndTexts", "<!--%%STRINGMENU form IN specials-->",
                   "<option value=\"&quot;&gt;&lt;b&gt;x&lt;/b&gt;\">&quot;&gt;&lt;b&gt;x&lt;/b&gt;</option>"
                   "<option value=\"a&amp;b &#39;c&#39;\" selected=\"selected\">a&amp;b &#39;c&#39;</option>"},
        RenderCase{"EnumMenuEscapesDefaultAndTexts", "<!--%%ENUMMENU breakout DEFAULT auto IN specials-->",
                   "<option value=\"-1\">&lt;auto&gt; *</option>"
                   "<option value=\"0\" selected=\"selected\">&quot;&gt;&lt;b&gt;x&lt;/b&gt;</option>"
                   "<option value=\"1\">a&amp;b &#39;c&#39;</option>"},
        RenderCase{"MenuEscapesDisplayTexts", "<!--%%BOOLMENU flag DISPLAY marks-->",
                   "<option value=\"0\">&lt;no&gt;</option>"
                   "<option value=\"1\" selected=\"selected\">Ja &amp; &quot;yes&quot;</option>"},
        RenderCase{
            "UnimplementedMenus",
            "<!--%%TIMEMENU n IN (1)-->|<!--%%SIZEMENU n IN (1)-->|<!--%%MAILBOXMENU n IN list-->|"
            "<!--%%DAYTIMEMENU n-->|<!--%%CALENDARTIMEMENU n-->|<!--%%LOCALCALENDARTIMEMENU n PERIOD 2-->",
            "NOT IMPLEMENTED|NOT IMPLEMENTED|NOT IMPLEMENTED|NOT IMPLEMENTED|NOT IMPLEMENTED|NOT IMPLEMENTED"},
        // Includes without a handler.
        RenderCase{"IncludeWithoutHandler", "<!--%%INCLUDE \"head.wssp\"-->",
                   "[INTERNAL ERROR, INCLUDE HANDLER NOT SET]"}),
    [](const auto& info) { return std::string(info.param.name); });

// A time within 20 hours of now shows as a time of day; one further off as a date.
TEST(Formats, DatetimeShortNearNow) {
    TempDir skin;
    // Two outputs of the same format, one on each side of the 20-hour limit.
    auto root = cgp::WSSPPage::load(skin.write("p.wssp", "%%DATETIMESHORT:soon%%|%%DATETIMESHORT:later%%"));
    ASSERT_TRUE(root);
    // The current time in seconds since 1970, taken just before rendering. The one-hour margins on
    // both sides keep the values clear of the limit even if a few seconds pass.
    const unsigned int now = static_cast<unsigned int>(lar::DateTime::now(false).to_time_t());
    // 3,600 seconds, one hour ahead of now: well inside 20 hours.
    const unsigned int soon = now + 3600;
    // 72,000 seconds is 20 hours; adding 3,600 puts "later" 21 hours ahead, an hour past the
    // limit.
    const unsigned int later = now + 72000 + 3600;
    const auto vars = dictionary_of({{"soon", text(std::to_string(soon))}, {"later", text(std::to_string(later))}});
    cgp::WSSPPage::init_name_tables();
    // The direct calls below pass empty day, month and am/pm arrays. The codes they use (^H, ^m,
    // ^s, ^Y, ^N, ^D) print numbers, not day, month or am/pm names.
    const auto days = array_of({});
    // The expected text comes from format_date itself, so the test does not depend on the date or
    // the time zone. It checks only which picture DATETIMESHORT picks: a time of day near now, a
    // two-digit year, month and day further off.
    const std::string expected = cgp::WSSPPage::format_date(soon, "^H:^m:^s", false, days, days, days) + "|" +
                                 cgp::WSSPPage::format_date(later, "^Y/^N/^D", false, days, days, days);
    EXPECT_EQ(render_to_string(root.get(), vars), expected);
    // Guards against both sides being empty or of the wrong shape: "hh:mm:ss|yy/mm/dd" has 17
    // characters.
    EXPECT_EQ(expected.size(), std::string("hh:mm:ss|yy/mm/dd").size());
}

// format_date called directly with its own name tables, each indexed from 0: days from Sunday,
// months from January, then am and pm.
TEST(Formats, FormatDateCodes) {
    const auto days = array_of(
        {text("Sun"), text("Mon"), text("Tue"), text("Wed"), text("Thu"), text("Fri"), text("Sat")});
    // Two months suffice, since both times fall in January.
    const auto months = array_of({text("Jan"), text("Feb")});
    const auto am_pm = array_of({text("am"), text("pm")});
    // 1704467229 is 15:07:09 on Friday 5 January 2024, as given for friday above. ^h writes the
    // 12-hour 3 with no leading zero, ^W picks days[5] "Fri" and ^M picks months[0] "Jan". ^D and
    // ^Y write two digits each.
    EXPECT_EQ(cgp::WSSPPage::format_date(1704467229u, "^h:^m:^s ^W ^D-^M-^Y", false, days, months, am_pm),
              "3:07:09 Fri 05-Jan-24");
    // At time 0 (midnight, 1 January 1970) ^y writes all four year digits, ^h writes 12 for hour 0
    // and ^t picks am_pm[0]. The unknown code ^x is copied as it stands.
    EXPECT_EQ(cgp::WSSPPage::format_date(0u, "^y^N^D ^h^t [^x]", false, days, months, am_pm), "19700101 12am [^x]");
}

// wssp_find_choice gives the index of the matching element in an array of choices, or -1.
TEST(Choices, FindAndTranslate) {
    const auto choices = array_of({text("red"), text("2.50"), text("x")});
    EXPECT_EQ(cgp::wssp_find_choice("red", choices), 0);
    // Numbers compare by value: "2.5" finds "2.50", and "2.50001" still finds it while "2.6" does
    // not.
    EXPECT_EQ(cgp::wssp_find_choice("2.5", choices), 1);
    EXPECT_EQ(cgp::wssp_find_choice("2.50001", choices), 1);
    EXPECT_EQ(cgp::wssp_find_choice("2.6", choices), -1);
    EXPECT_EQ(cgp::wssp_find_choice("0", choices), -1);  // "red" and "x" do not read as numbers
    // Choices given as a single string rather than an array give -1, even when the text is equal.
    EXPECT_EQ(cgp::wssp_find_choice("red", text("red")), -1);

    std::string word = "a";
    // wssp_translate replaces the word with the value stored under it and returns true, so "a"
    // becomes "b".
    EXPECT_TRUE(cgp::wssp_translate(word, dictionary_of({{"a", text("b")}})));
    EXPECT_EQ(word, "b");
    // The word is now "b", which is not a key of this table, so the call returns false.
    EXPECT_FALSE(cgp::wssp_translate(word, dictionary_of({{"a", text("c")}})));
    EXPECT_EQ(cgp::wssp_translate_copy("a", text("a")), "a");
}

}  // namespace
