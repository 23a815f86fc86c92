#pragma once

// The fixed values of this build that the generated application context is made from: identity, the
// front end's development server, and the update server with the key its packages are signed with.
// Everything here is a compile-time constant; nothing is read from disk or the environment.
//
// Threading: constants only; safe from any thread.
// Errors: none here. The two texts that are parsed (version, development URL) are checked when the
// context is built, and a defective value stops start-up there.

#include <cstdint>
#include <string_view>

namespace app_context::build_constants
{

inline constexpr std::string_view ProductName = "Movuna";

// CMake's project version is the one source of the version, so the executable and the package
// metadata can never disagree.
inline constexpr std::string_view VersionText = MOVUNA_VERSION;

inline constexpr std::string_view BundleIdentifier = "com.tarvik.Pelvarinostrade";

inline constexpr std::string_view DevelopmentUrlText = "http://127.0.0.1:1420/";

inline constexpr std::string_view FrontEndDistFolder = "../frontend-dist";

inline constexpr std::string_view DeepLinkScheme = "movuna";

// The only place that names the update server. Tests that talk to an updater use a loopback address
// given to the updater's constructor, never this host.
inline constexpr std::string_view UpdateServerHost = "updates.movuna.app";

// The update server's two addresses on a local network (a studio's own mirror), tried after the
// configured ones and the default server: a host name, then a private IPv4 address, both plain HTTP
// on port 39100.
inline constexpr std::string_view LanControlServerHostUrl = "http://movuna-control.local:39100";
inline constexpr std::string_view LanControlServerAddressUrl = "http://192.168.1.10:39100";

inline constexpr std::string_view UpdateEndpointPath =
    "/updates/movuna/stable/{{target}}/{{arch}}/{{current_version}}";

// Base64 of the two-line minisign public key file (comment line, then "Ed" + key id + Ed25519 key).
// Only the public half is part of the program; the signing key stays with whoever publishes releases.
inline constexpr std::string_view UpdaterPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRTA4RkU2RkZFMDQ1MkVGNwpSV1QzTGtYZy8rYVA0S2VITXVm"
    "V1UyZFhoWWZSZUY1bzRsQzlxRCtqbXVwWWxKd2dvbm9HcTUyRgo=";

inline constexpr std::string_view PackageAuthors = "Movuna";
inline constexpr std::string_view PackageDescription = "Movuna Windows desktop foundation";
inline constexpr std::string_view PackageName = "movuna-windows";

} // namespace app_context::build_constants
