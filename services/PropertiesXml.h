#pragma once
// The settings file's layout, the framework's properties file in XML:
//     <PROPERTIES><VALUE name="key" val="text"/>...</PROPERTIES>
// where an older writer may have put a value that is itself XML as the VALUE's child element.

#include <juce_core/juce_core.h>

#include <utility>
#include <vector>

namespace Kestrunel
{
/** The deepest nesting of elements a settings file may have (the document element counts as one).
    The program writes two levels; a value written as an element by an older writer adds its own. */
inline constexpr int maxPropertiesXmlDepth = 256;

/** The most elements, and the most distinct element and attribute names, one settings file may
    hold: the framework keeps every name in one process-wide pool and each element costs it
    several allocations. A real file holds a few dozen. */
inline constexpr int maxPropertiesXmlElements = 100000;
inline constexpr int maxPropertiesXmlNames = 10000;

/** The most attributes one element may carry, repeated names included: each new one is compared
    with those before it. A value element has two. */
inline constexpr int maxPropertiesXmlAttributes = 32;

using PropertyValues = std::vector<std::pair<juce::String, juce::String>>;

/** Reads the text of a settings file with a reader of our own, which gives every value the text
    the framework's reader gives it: a VALUE's "val" attribute, or its first child written out on
    one line without a header. False (values untouched) for text that is not such a document, that
    nests deeper than maxPropertiesXmlDepth, holds more elements, names or attributes of one element
    than the limits above, a
    document type declaration or an entity other than XML's own five and character references. */
bool readPropertiesXml (const juce::String& text, PropertyValues& values);

/** The text of a settings file holding the values, in the framework's own layout and spacing (its
    header, one VALUE element a line), each value written as the text it is. Takes time in
    proportion to the values' size. */
juce::String writePropertiesXml (const juce::StringPairArray& values);
} // namespace Kestrunel
