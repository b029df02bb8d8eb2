#pragma once
// What the host reads about SOLKA before creating an instance. The text values
// live with the parameters (engine/params.h), so the saved state and preset
// files share them; this header adds the CLAP- and VST3-facing pieces, and is
// the one place the descriptor is assembled from.

#include <string_view>

#include "engine/params.h"

namespace solka::identity {

// Reverse-domain form: "com." + the maker's domain + "." + the product name.
static_assert(PLUGIN_CLAP_ID.size() == 22, "the plug-in identifier has 22 characters");
static_assert(PLUGIN_CLAP_ID.starts_with("com.") && PLUGIN_CLAP_ID.ends_with(".solka"));

inline constexpr const char* CLAP_ID = PLUGIN_CLAP_ID.data();
inline constexpr const char* NAME = PLUGIN_NAME.data();
inline constexpr const char* VENDOR = PLUGIN_VENDOR.data();
inline constexpr const char* URL = PLUGIN_URL.data();
inline constexpr const char* VERSION = PLUGIN_VERSION.data();
inline constexpr const char* DESCRIPTION = PLUGIN_DESCRIPTION.data();
inline constexpr const char* CONTACT = PLUGIN_CONTACT.data();

// CLAP features, in the order hosts show them; null-terminated as CLAP wants.
inline constexpr const char* FEATURES[] = {"audio-effect", "compressor", "stereo", nullptr};

// For the VST3 front: subcategories and the 16-byte component identifier
// (vendor word, "Plugin", product name).
inline constexpr std::string_view VST3_SUBCATEGORIES = "Fx|Dynamics";
inline constexpr std::string_view VST3_COMPONENT_ID = "VOK_Plugin_SOLKA";
static_assert(VST3_COMPONENT_ID.size() == 16);

// Port names: the main pair carries the framework's usual names.
inline constexpr const char* MAIN_INPUT_NAME = "Main Input";
inline constexpr const char* MAIN_OUTPUT_NAME = "Main Output";
inline constexpr const char* SIDECHAIN_NAME = "Sidechain";

}  // namespace solka::identity
