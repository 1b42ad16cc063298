// SPDX-License-Identifier: MIT
#include "simulator.h"

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "sim/client/client.h"

namespace dispmw::dispctl {

std::optional<SimulatedHardware> simulated_hardware()
{
    std::string error;
    std::optional<sim::Connection> c = sim::Connection::open(sim::socket_path(), &error);
    std::string reply;
    if (!c || c->control("status --json", &reply) != sim::Status::Ok)
        return std::nullopt;
    const nlohmann::json status = nlohmann::json::parse(reply, nullptr, false);
    if (!status.is_object() || !status.contains("hardware") || !status["hardware"].is_object())
        return std::nullopt; // a simulator older than its hardware description
    const nlohmann::json &h = status["hardware"];
    SimulatedHardware out;
    try {
        out.any = h.value("any", false);
        out.displays = h.value("displays", std::vector<uint32_t>{});
        out.planes = h.value("planes", std::vector<uint32_t>{});
        out.osds = h.value("osds", std::vector<uint32_t>{});
    } catch (const nlohmann::json::exception &) {
        return std::nullopt;
    }
    return out;
}

} // namespace dispmw::dispctl
