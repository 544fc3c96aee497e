// IPC messages as an Arrow writer makes them and FlightData frames made by
// hand around them, for the decoder's tests and the Flight test server.
#pragma once

#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/writer.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvane::testing {

// The payloads an IPC stream writer makes: the schema, then each batch's
// dictionaries and the batch.
inline std::vector<arrow::ipc::IpcPayload> ipc_payloads(
    const std::shared_ptr<arrow::Schema>& schema, const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches) {
  struct Collect final : arrow::ipc::internal::IpcPayloadWriter {
    std::vector<arrow::ipc::IpcPayload>* out;
    arrow::Status WritePayload(const arrow::ipc::IpcPayload& p) override {
      out->push_back(p);
      return arrow::Status::OK();
    }
    arrow::Status Close() override { return arrow::Status::OK(); }
  };
  std::vector<arrow::ipc::IpcPayload> out;
  auto sink = std::make_unique<Collect>();
  sink->out = &out;
  auto writer = arrow::ipc::internal::OpenRecordBatchWriter(std::move(sink), schema);
  if (!writer.ok()) throw std::runtime_error(writer.status().ToString());
  for (const auto& b : batches) {
    auto st = (*writer)->WriteRecordBatch(*b);
    if (!st.ok()) throw std::runtime_error(st.ToString());
  }
  return out;
}

inline std::string to_string(const std::shared_ptr<arrow::Buffer>& b) { return b ? b->ToString() : std::string(); }

// The body as the payload lays it out: each buffer padded to 8 bytes.
inline std::string body_of(const arrow::ipc::IpcPayload& p) {
  std::string body;
  for (const auto& b : p.body_buffers) {
    if (b) body.append(reinterpret_cast<const char*>(b->data()), static_cast<std::size_t>(b->size()));
    body.append((8 - body.size() % 8) % 8, '\0');
  }
  return body;
}

// One buffer of the payload changed in place (a copy of it).
inline arrow::ipc::IpcPayload patched(arrow::ipc::IpcPayload p, std::size_t buffer,
                                      const std::function<void(std::uint8_t*)>& change) {
  auto copy = *arrow::AllocateBuffer(p.body_buffers.at(buffer)->size());
  std::memcpy(copy->mutable_data(), p.body_buffers[buffer]->data(), static_cast<std::size_t>(copy->size()));
  change(copy->mutable_data());
  p.body_buffers[buffer] = std::move(copy);
  return p;
}

inline void put_varint(std::uint64_t v, std::string& out) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

inline void put_bytes_field(std::uint32_t number, const std::string& bytes, std::string& out) {
  put_varint((std::uint64_t{number} << 3) | 2, out);
  put_varint(bytes.size(), out);
  out += bytes;
}

// A FlightData message: data_header (2), app_metadata (3), data_body (1000),
// each written only when not empty, as protobuf writes them.
inline std::string flight_data(const std::string& header, const std::string& body,
                               const std::string& app_metadata = {}) {
  std::string out;
  if (!header.empty()) put_bytes_field(2, header, out);
  if (!app_metadata.empty()) put_bytes_field(3, app_metadata, out);
  if (!body.empty()) put_bytes_field(1000, body, out);
  return out;
}

inline std::string flight_data(const arrow::ipc::IpcPayload& p) {
  return flight_data(to_string(p.metadata), body_of(p));
}

// Arrow's encapsulated form of a schema, as a Flight listing carries it.
inline std::string encapsulated_schema(const arrow::Schema& schema) {
  auto buffer = arrow::ipc::SerializeSchema(schema);
  if (!buffer.ok()) throw std::runtime_error(buffer.status().ToString());
  return (*buffer)->ToString();
}

}  // namespace korvane::testing
