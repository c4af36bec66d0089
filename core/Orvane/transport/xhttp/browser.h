// Browser header profiles: every XHTTP client request looks like a script request ("fetch") of a
// current desktop browser. The version numbers grow with the calendar date and vary by a random
// draw made once per process.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "transport/xhttp/message.h"

namespace orvane::transport::xhttp {

// The User-Agent keyword of the plain client (no User-Agent, no browser headers); the same word
// names the plain TLS hello among the client fingerprints.
inline constexpr std::string_view kPlainClientKeyword = "none";

// Version numbers for a given time and draw r in [0, 1).
int ChromeVersionAt(std::chrono::system_clock::time_point now, double r);
int FirefoxVersionAt(std::chrono::system_clock::time_point now, double r);
std::string CurlVersionAt(std::chrono::system_clock::time_point now, double r);
// year: the local calendar year of now.
std::string SafariVersionAt(std::chrono::system_clock::time_point now, int year, double r);

std::vector<std::string> getUngreasedChUa(int version, std::string_view profile);
std::string getGreasedChUa(int version, std::string_view profile);

void applyMasqueradedHeaders(Header& h, std::string_view profile, std::string_view flavour);
// Picks the profile from h's User-Agent (none: chrome) and applies it.
void TryDefaultHeadersWith(Header& h, std::string_view flavour);

}  // namespace orvane::transport::xhttp
