#pragma once

#include "processor/PresetLibrary.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

namespace Kestrunel
{
class AccountService;
class DeviceSettings;
class KestrunelProcessor;

/** The panels of the window's single modal overlay. */
namespace PanelKind
{
    inline constexpr juce::int32 none = 0;
    inline constexpr juce::int32 signIn = 2;
    inline constexpr juce::int32 welcome = 3;
    inline constexpr juce::int32 saveAs = 5;
} // namespace PanelKind

/** A toast for the browser's toast view, built on the stack by the caller and copied. Callbacks
    capture what they need by value; an empty callback does nothing. */
struct ToastRequest
{
    juce::int32 kind = 1; // 1 done, 0 problem
    juce::String title;
    juce::String message;
    juce::String primaryLabel;
    juce::String secondaryLabel { "Dismiss" };
    std::function<void()> onPrimary;
    std::function<void()> onSecondary;
};

/** The services every view of the window reaches the rest of the system through. The editor is
    the one implementation; views receive it in their constructors. Message thread only. */
class UIHost
{
public:
    virtual ~UIHost() = default;

    virtual KestrunelProcessor& getProcessor() = 0;
    virtual AccountService& getAccount() = 0;
    virtual DeviceSettings& getSettings() = 0;
    virtual PresetLibrary& getLibrary() = 0;
    virtual void setDescription (const juce::String& text) = 0;
    virtual void setFineMode (bool on) = 0;
    virtual void showPanel (juce::int32 kind, const juce::String& name) = 0;
    virtual void showToast (const ToastRequest& request) = 0;
    virtual void checkForUpdates() = 0;
    virtual void showPopup (std::unique_ptr<juce::Component> popup, juce::Point<int> position) = 0;
    virtual void closePopup() = 0;
    virtual void showTip (std::unique_ptr<juce::Component> tip, juce::Point<int> position) = 0;
    virtual void closeTip() = 0;
    virtual bool isMouseOverTip() = 0;
    virtual void loadPreset (const PresetLibrary::Entry& entry) = 0;
    virtual void openPresetFile() = 0;
    virtual void importPresets() = 0;
    virtual void importOpenedFile() = 0;
    virtual void trashPreset (const PresetLibrary::Entry& entry) = 0;
    virtual void saveEntryAs (const PresetLibrary::Entry& entry) = 0;
    virtual void saveCurrentAs() = 0;
    virtual void selectBrowserTab (PresetLibrary::Tab tab) = 0;
    virtual void openUrl (const juce::String& url) = 0;
    virtual juce::Point<int> getContentPoint (juce::Component* source, juce::Point<int> point) = 0;

    /** "sign_in_panel_open" with the caller's name, then the sign-in panel. */
    void showSignInPanel (const juce::String& from);
    /** "loomsted_link_open" with the caller's name, then the link to the maker's other product. */
    void openLoomstedLink (const juce::String& from);
    /** Shows My Presets in the file manager, creating the folder first when it does not exist
        yet (through the desktop's opener with the path as one argument, never a shell). */
    void showMyPresetsFolder();
    /** Likes or unlikes a community preset. Signed out, nothing changes and nothing is sent: the
        sign-in panel opens instead ("from" = "favorite") and the result is false. */
    bool setLiked (const juce::String& communityId, bool liked);
};
} // namespace Kestrunel
