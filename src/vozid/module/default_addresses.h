// The fixed private IPv4 addresses that network connections and the product catalogue default to.
#pragma once

namespace vz {

// Default of NetworkDevice.connect, and the connect target the catalogue gives the Ethernet products.
inline constexpr char k_eth_default_ip[] = "192.168.1.110";
// Default of WifiDevice.connect: the address a Wi-Fi product takes as its own access point.
inline constexpr char k_wifi_default_ip[] = "192.168.4.1";
// Connect target the catalogue gives the Wi-Fi products: a product already joined to the
// site network, hence not the access-point default above.
inline constexpr char k_wifi_catalogue_ip[] = "192.168.1.120";

}  // namespace vz
