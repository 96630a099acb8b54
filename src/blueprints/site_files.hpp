#pragma once
// The web-server site file a blueprint run writes into the project (.quarvo/nginx/site.conf or
// .quarvo/apache/site.conf): the framework's routing through PHP and the paths that are never
// served, below the same header comment the default site files carry.
//
// The environment's name goes into the header's first comment line. A control character in it
// (a line break, say) is written as a space, so that no name can end the comment and add
// directives of its own.

#include <string>
#include <string_view>

#include "blueprints/definitions.hpp"
#include "records/records.hpp"

namespace quarvo::blueprints {

// Apache: header, PHP body, the framework's block (WordPress, Drupal; none for Laravel), the
// dotfiles block. Any other web-server kind: the Nginx header and the framework's Nginx body.
std::string blueprint_site_config(BlueprintKind blueprint, records::ServiceKind web_server, std::string_view env_name);

}  // namespace quarvo::blueprints
