// The query table the PELIDOR module exports beside mexFunction (see block_query.hpp).
#include "monitor/block/block_query.hpp"

#include "monitor/exact/apf.hpp"
#include "monitor/report/report.hpp"

#include <cstring>
#include <string>

namespace {

uint32_t last_status = 0;
std::string dated_full, dated_summary; // composed on request

uint32_t query_last_status() {
    return last_status;
}

const char* query_hazard_name(int32_t position) {
    const auto& hazards = pelidor::report_context().hazards;
    if (position < 0 || static_cast<std::size_t>(position) >= hazards.size()) return nullptr;
    return hazards[static_cast<std::size_t>(position)].name.c_str();
}

double query_to_double(const pelidor::Apf* number) {
    return number ? pelidor::apf_to_double(number) : 0.0;
}

std::size_t query_to_hex(const pelidor::Apf* number, char* buffer, std::size_t capacity) {
    const std::string hex = number ? pelidor::apf_to_hex(number) : std::string();
    if (capacity > 0) {
        const std::size_t n = hex.size() < capacity - 1 ? hex.size() : capacity - 1;
        std::memcpy(buffer, hex.data(), n);
        buffer[n] = '\0';
    }
    return hex.size();
}

const char* query_full_report_path() {
    return pelidor::report_context().full_report_path.c_str();
}

const char* query_summary_path() {
    return pelidor::report_context().summary_path.c_str();
}

// Dated copies are made in the current folder from the report name and the stamp of the last
// report header (see close_summary_and_copy).
const char* dated(std::string& slot, const char* suffix) {
    const auto& ctx = pelidor::report_context();
    slot.clear();
    if (!ctx.report_name.empty() && !ctx.date_stamp.empty()) {
        slot = ctx.report_name + "_" + ctx.date_stamp + suffix;
    }
    return slot.c_str();
}
const char* query_dated_full() {
    return dated(dated_full, "_full.html");
}
const char* query_dated_summary() {
    return dated(dated_summary, ".html");
}

const PelidorBlockQuery table{
    PELIDOR_BLOCK_QUERY_VERSION,
    query_last_status,
    monitor_proposition_count,
    monitor_signal_count,
    monitor_hazard_count,
    pelidor::monitor_proposition_name,
    pelidor::monitor_signal_name,
    query_hazard_name,
    pelidor::monitor_set_observer,
    query_to_double,
    query_to_hex,
    query_full_report_path,
    query_summary_path,
    query_dated_full,
    query_dated_summary,
};

} // namespace

extern "C" {

void pelidor_block_record_status(uint32_t status) {
    last_status = status;
}

__attribute__((visibility("default"))) const PelidorBlockQuery* pelidor_block_query(void) {
    return &table;
}

} // extern "C"
