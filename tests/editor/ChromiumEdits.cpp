/*
 * Gives each edit case its reference result from a headless Chromium run, and turns case keys into
 * JUCE key presses for the field under test. chromiumEdits writes all cases into one generated
 * page in a fresh temporary folder. It runs the browser on that page with --dump-dom and parses
 * the results the page's script wrote into its pre element. keysOf, typedText and keyPressOf read
 * single keys of a case.
 */
#include "ChromiumEdits.h"

#include <cstdlib>

namespace Kestrunel::Testing
{
// Splits on blanks, so "ctrl+left type:a_b" gives two keys; a blank in typed text is written as
// "_".
std::vector<juce::String> keysOf (const EditCase& c)
{
    std::vector<juce::String> keys;
    for (const auto& key : juce::StringArray::fromTokens (c.keys, " ", {}))
        keys.push_back (key);
    return keys;
}

juce::String typedText (const juce::String& key)
{
    // "type:a_b" gives "a b"; a key without "type:" gives an empty string.
    return key.fromFirstOccurrenceOf ("type:", false, false).replaceCharacter ('_', ' ');
}

juce::KeyPress keyPressOf (const juce::String& key)
{
    if (key == "selectall")
        return juce::KeyPress ('a', juce::ModifierKeys::ctrlModifier, 'a');
    int mods = 0;
    auto name = key;
    // Prefixes are peeled one at a time in any order, so "ctrl+shift+left" and "shift+ctrl+left"
    // both give Left with Ctrl and Shift.
    for (;;)
    {
        if (name.startsWith ("ctrl+"))
            mods |= juce::ModifierKeys::ctrlModifier;
        else if (name.startsWith ("shift+"))
            mods |= juce::ModifierKeys::shiftModifier;
        else
            break;
        name = name.fromFirstOccurrenceOf ("+", false, false);
    }
    // Any name not matched here, backspace included, becomes Backspace.
    const int code = name == "home" ? juce::KeyPress::homeKey : name == "end" ? juce::KeyPress::endKey
                   : name == "left" ? juce::KeyPress::leftKey : name == "right" ? juce::KeyPress::rightKey
                   : name == "delete" ? juce::KeyPress::deleteKey : juce::KeyPress::backspaceKey;
    return juce::KeyPress (code, mods, 0);
}

bool haveChromium()
{
    // The shell's command -v exits with 0 only when it finds the program.
    return std::system ("command -v chromium >/dev/null 2>&1") == 0;
}

std::vector<juce::String> chromiumEdits (const std::vector<EditCase>& cases)
{
    // A new folder per call holds the page, the dumped DOM and a throwaway browser profile, and is
    // deleted after the run.
    auto folder = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("kestrunel-edits", {}, false);
    folder.createDirectory();
    const auto html = folder.getChildFile ("edits.html");
    const auto dom = folder.getChildFile ("dom.html");
    const auto profile = folder.getChildFile ("profile");
    juce::String rows;
    for (const auto& c : cases)
    {
        juce::String codes, keys;
        // Text goes into the script as code points for String.fromCodePoint, so quotes or
        // non-ASCII characters cannot break the generated source: "ab" becomes 97,98.
        for (auto ch : juce::String (juce::CharPointer_UTF8 (c.text)))
            codes << (codes.isEmpty() ? "" : ",") << (int) ch;
        for (const auto& k : keysOf (c))
        {
            juce::String typed;
            for (auto ch : typedText (k))
                typed << (typed.isEmpty() ? "" : ",") << (int) ch;
            // Typed text is encoded the same way; other keys are plain names, quoted as they
            // stand.
            keys << (keys.isEmpty() ? "" : ",")
                 << (k.startsWith ("type:") ? "'type:' + String.fromCodePoint(" + typed + ")" : "'" + k + "'");
        }
        rows << "{ text: String.fromCodePoint(" << codes << "), keys: [" << keys << "] },";
    }
    juce::String page;
    // Each row gets its own editable line with the caret before its first character. The line's
    // final contents go out as space-separated code points, with rows joined by ';'.
    page << "<!doctype html><html><head><meta charset=\"utf-8\"></head><body><pre id=\"out\"></pre><script>"
         << "const rows = [" << rows << "]; const results = [];"
         << "for (const row of rows) {"
         << "  const line = document.createElement('div'); line.contentEditable = 'true'; line.style.whiteSpace = 'pre';"
         << "  line.textContent = row.text; document.body.appendChild(line); line.focus();"
         << "  const sel = getSelection(); sel.collapse(line.firstChild || line, 0);"
         << "  for (const key of row.keys) {"
         << "    const shift = key.includes('shift+'), name = key.replace('ctrl+', '').replace('shift+', '');"
         << "    const how = shift ? 'extend' : 'move', unit = key.startsWith('ctrl+') ? 'word' : 'character';"
         << "    if (key === 'home') sel.modify('move', 'backward', 'lineboundary');"
         << "    else if (key === 'end') sel.modify('move', 'forward', 'lineboundary');"
         << "    else if (key === 'selectall') document.execCommand('selectAll');"
         << "    else if (name === 'left' || name === 'right') sel.modify(how, name, unit);"
         << "    else if (key === 'delete') document.execCommand('forwardDelete');"
         << "    else if (key === 'backspace') document.execCommand('delete');"
         << "    else if (key === 'ctrl+delete') { sel.modify('extend', 'forward', 'word'); document.execCommand('delete'); }"
         << "    else if (key === 'ctrl+backspace') { sel.modify('extend', 'backward', 'word'); document.execCommand('delete'); }"
         << "    else if (key.startsWith('type:')) document.execCommand('insertText', false, key.substring(5));"
         << "  }"
         << "  results.push(Array.from(line.textContent).map(c => c.codePointAt(0)).join(' '));"
         << "}"
         << "document.getElementById('out').textContent = results.join(';');"
         << "</script></body></html>";
    html.replaceWithText (page, false, false, "\n");
    // timeout stops the browser after 120 seconds; --dump-dom prints the DOM after the script has
    // run.
    const auto command = "timeout 120 chromium --headless=new --disable-gpu --no-sandbox --no-first-run"
                         " --disable-background-networking --disable-component-update --disable-sync"
                         " --user-data-dir='" + profile.getFullPathName() + "' --dump-dom '" + juce::URL (html).toString (false)
                       + "' >'" + dom.getFullPathName() + "' 2>/dev/null";
    std::system (command.toRawUTF8());
    // The answer holds only digits, blanks and semicolons; a missing file or marker leaves it
    // empty.
    const auto answer = dom.loadFileAsString().fromFirstOccurrenceOf ("<pre id=\"out\">", false, false).upToFirstOccurrenceOf ("</pre>", false, false);
    folder.deleteRecursively();
    std::vector<juce::String> edits;
    for (const auto& row : juce::StringArray::fromTokens (answer, ";", {}))
    {
        juce::String text;
        for (const auto& code : juce::StringArray::fromTokens (row, " ", {}))
            if (code.isNotEmpty())
                text << juce::String::charToString ((juce::juce_wchar) code.getIntValue()).replaceCharacter (0xa0, ' ');
        edits.push_back (text);
    }
    // Rows are matched to cases by position, so a count that differs, as after a failed or
    // timed-out run, gives an empty list.
    if (edits.size() != cases.size())
        edits.clear();
    return edits;
}
} // namespace Kestrunel::Testing
