#pragma once
// The gossip broadcast's stake lookups over the process-wide validator directory.

namespace velta::network {

// Installs the default stake view: the directory's validator list (read lock awaited, none
// while no directory is installed), an empty static stake table and node::get_node_id.
void install_directory_gossip_stake_view();

}  // namespace velta::network
