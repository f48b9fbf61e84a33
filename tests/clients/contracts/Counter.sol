// SPDX-License-Identifier: MIT
pragma solidity ^0.8.20;

// A counter whose increments are logged; fail() always reverts with a reason.
contract Counter {
    uint256 public value;

    event Incremented(address indexed by, uint256 value);

    function increment() external {
        value += 1;
        emit Incremented(msg.sender, value);
    }

    function fail() external pure {
        revert("counter: fail called");
    }
}
