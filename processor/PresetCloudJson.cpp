// The community client's JSON: the item record as the service and the cache write it, and the
// readers that take any JSON value as text or as a number.
#include "processor/PresetCloud.h"
#include "processor/PresetCloudShared.h"

#include "processor/PresetFiles.h"

#include <cmath>

namespace Kestrunel
{
namespace
{
    int32_t clampToInt32 (double d)
    {
        // NaN and infinities give 0. Other values are truncated toward zero and then clamped: for
        // example, -3.7 gives -3 and 5e9 gives 2147483647.
        if (! std::isfinite (d))
            return 0;
        return (int32_t) juce::jlimit (-2147483648.0, 2147483647.0, std::trunc (d));
    }
} // namespace

/** A number, or the leading digits of a text (an optional sign first); anything else 0. */
int32_t integerOf (const juce::var& v)
{
    // A bool converts through int, so true gives 1 and false gives 0.
    if (v.isInt() || v.isBool())
        return (int32_t) (int) v;
    if (v.isInt64())
        return clampToInt32 ((double) (juce::int64) v);
    if (v.isDouble())
        return clampToInt32 ((double) v);
    if (v.isString())
    {
        // Leading spaces are skipped, one sign is taken, and digits are read up to the first
        // non-digit. For example, "  -42abc" gives -42, "abc" gives 0, and "+" alone gives 0.
        auto t = v.toString().trimStart();
        const bool negative = t.startsWithChar ('-');
        if (negative || t.startsWithChar ('+'))
            t = t.substring (1);
        double value = 0;
        for (auto c : t)
        {
            if (c < '0' || c > '9')
                break;
            value = value * 10.0 + (c - '0');
            // Anything past 1e12 already clamps to the int32 limit, so stopping here keeps the
            // value finite without changing the result. For example, "99999999999999" gives
            // 2147483647.
            if (value > 1.0e12)
                break;
        }
        return clampToInt32 (negative ? -value : value);
    }
    return 0;
}

int64_t timeOf (const juce::String& text)
{
    // Empty text gives 0, which fromVar treats as "no time".
    if (text.isEmpty())
        return 0;
    return juce::Time::fromISO8601 (text).toMilliseconds();
}

/** Writes a JSON value as a whole new file (temporary file, then rename) with CR LF line ends. */
void writeJsonFile (const juce::File& target, const juce::var& value)
{
    // If the folder cannot be made, the file is silently not written.
    if (! PresetFiles::makeFolder (target.getParentDirectory()))
        return;
    PresetFiles::writePresetText (target, juce::JSON::toString (value), PresetFiles::Replace::existing);
}

//==============================================================================
PresetCloud::Item PresetCloud::Item::fromVar (const juce::var& o)
{
    Item item;
    // Anything other than an object gives a default Item.
    if (! o.isObject())
        return item;
    item.id = textOf (o["id"]);
    item.name = textOf (o["name"]);
    item.description = textOf (o["description"]);
    item.userId = integerOf (o["user_id"]);
    item.username = textOf (o["username"]);
    const auto images = o["images"];
    // The 200 image is preferred, and the 100 image is used only when the 200 one is missing or
    // empty.
    item.imageUrl = images.isObject() ? textOf (images["200"]) : juce::String();
    if (item.imageUrl.isEmpty() && images.isObject())
        item.imageUrl = textOf (images["100"]);
    item.source = textOf (o["source"]);
    item.engineVersion = integerOf (o["engine_version"]);
    item.likeCount = integerOf (o["like_count"]);
    item.updatedAt = textOf (o["updated_at"]);
    // timeMs comes from created_at, or from updated_at when created_at is missing or does not
    // parse.
    for (auto key : { "created_at", "updated_at" })
    {
        const auto t = timeOf (textOf (o[key]));
        if (t != 0)
        {
            item.timeMs = t;
            break;
        }
    }
    return item;
}

juce::var PresetCloud::Item::toVar() const
{
    // Writes back what fromVar reads. The image goes under "200" only, and created_at is written
    // from timeMs, so a time that came from updated_at returns as created_at.
    auto* o = new juce::DynamicObject();
    o->setProperty ("id", id);
    o->setProperty ("name", name);
    o->setProperty ("description", description);
    o->setProperty ("user_id", userId);
    o->setProperty ("username", username);
    auto* images = new juce::DynamicObject();
    images->setProperty ("200", imageUrl);
    o->setProperty ("images", juce::var (images));
    o->setProperty ("source", source);
    o->setProperty ("engine_version", engineVersion);
    o->setProperty ("like_count", likeCount);
    const auto created = juce::Time (timeMs).toISO8601 (true);
    o->setProperty ("created_at", created);
    // With no updatedAt, the created time stands in. When timeMs is 0, both fields hold the epoch,
    // and timeOf reads that back as 0, so the item again has no time.
    o->setProperty ("updated_at", updatedAt.isNotEmpty() ? updatedAt : created);
    return juce::var (o);
}
} // namespace Kestrunel
