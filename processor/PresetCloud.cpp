#include "processor/PresetCloud.h"

namespace Kestrunel
{
juce::String PresetCloud::listName (ListKind kind)
{
    switch (kind)
    {
        case ListKind::featured: return "featured";
        case ListKind::new_: return "new";
        case ListKind::favorited: return "favorited";
        case ListKind::search: return "search";
    }
    return {};
}

void PresetCloud::requestList (ListKind, juce::String) {}

PresetCloud::ListSnapshot PresetCloud::getList (ListKind) const
{
    return {};
}

bool PresetCloud::isLiked (const juce::String&) const
{
    return false;
}
} // namespace Kestrunel
