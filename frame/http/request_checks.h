// The checks a request passes before it is routed: its Host, its origin and NUL characters.
#pragma once
#include <string>
#include <string_view>

#include "frame/http/http.h"

namespace qz {

// The Host names this server on loopback ("127.0.0.1:<port>" or "localhost:<port>").
bool hostAllowed(std::string_view host, int port);
// "http://127.0.0.1:<port>" or "http://localhost:<port>".
bool ownOrigin(std::string_view origin, int port);
// A request that can change state (any method but GET and HEAD) sent by a page of another site:
// a foreign Origin ("null" included) or a Sec-Fetch-Site other than same-origin or none.
bool crossSiteRequest(const Request& r, int port);
// Whether a request comes from the program's own pages or the address bar: no foreign
// Sec-Fetch-Site, Origin or Referer. A picture or link on another site fails it.
bool fromOwnPages(const Request& r, int port);
// A query value (or key) that decodes to a NUL character.
bool queryCarriesNul(std::string_view rawQuery);
// A JSON body carrying a NUL character, raw or as the escape \u0000 inside a text.
bool jsonCarriesNul(std::string_view body);

}  // namespace qz
