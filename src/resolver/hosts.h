// Links of file-sharing services, recognised by their domain, and the host names of the other
// services that source-kind detection and their resolvers share.
#pragma once

#include <string>
#include <string_view>

namespace moxel::resolver {

// The Internet Archive; item pages live under "<domain>/details/".
inline constexpr std::string_view kArchiveDomain = "archive.org";
// The file hosts' main domains; the host table of HostKind and the services' addresses read the
// same constants.
inline constexpr std::string_view kPixeldrainDomain = "pixeldrain.com";
inline constexpr std::string_view kDropboxDomain = "dropbox.com";
inline constexpr std::string_view kMediafireDomain = "mediafire.com";
// OneDrive's web host, its short-link domain, its token host and its shared-content API host.
inline constexpr std::string_view kOnedriveWebHost = "onedrive.live.com";
inline constexpr std::string_view kOnedriveShortDomain = "1drv.ms";
inline constexpr std::string_view kOnedriveTokenHost = "api-badgerp.svc.ms";
inline constexpr std::string_view kOnedriveApiHost = "my.microsoftpersonalcontent.com";
// Google Drive's web host (file and folder pages), its download host and the Docs host.
inline constexpr std::string_view kGDriveWebHost = "drive.google.com";
inline constexpr std::string_view kGDriveDownloadHost = "drive.usercontent.google.com";
inline constexpr std::string_view kGDocsHost = "docs.google.com";
// Google's sign-in service, where Drive sends visitors of a private folder, and the console
// where a Drive API key's project is managed.
inline constexpr std::string_view kGoogleSignInHost = "accounts.google.com";
inline constexpr std::string_view kGoogleCloudConsoleHost = "console.cloud.google.com";

// The file-host kind of an http(s) link ("mega", "gofile", "dropbox", "pixeldrain",
// "mediafire" or "onedrive"), or "" for any other link. The host, lower-cased and with one
// leading "www." removed, must equal one of the service's domains: no other subdomain counts.
// The port is ignored.
std::string_view HostKind(std::string_view link);

// The display label of a file-host kind; any other text comes back unchanged.
std::string HostLabel(std::string_view kind);

}  // namespace moxel::resolver
