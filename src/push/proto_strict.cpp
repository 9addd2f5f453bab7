#include "push/proto_strict.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

namespace zelvik::push {

namespace {

namespace pb = google::protobuf;
using WFL = pb::internal::WireFormatLite;

constexpr int kMaxDepth = 32;

// The one wire type a field of this descriptor may arrive with (none of the
// push messages has packed repeated scalars).
WFL::WireType expected_wire_type(const pb::FieldDescriptor* f) {
  return WFL::WireTypeForFieldType(static_cast<WFL::FieldType>(f->type()));
}

Result<void> walk(pb::io::CodedInputStream& in, const pb::Descriptor* d, int depth) {
  for (;;) {
    if (in.BytesUntilLimit() == 0) return {};
    const std::uint32_t tag = in.ReadTag();
    if (tag == 0) return Error{"invalid tag"};
    const int number = static_cast<int>(WFL::GetTagFieldNumber(tag));
    const auto wire = WFL::GetTagWireType(tag);
    if (number == 0) return Error{"invalid tag"};
    const pb::FieldDescriptor* f = d->FindFieldByNumber(number);
    if (!f) {
      if (!WFL::SkipField(&in, tag)) return Error{"invalid unknown field"};
      continue;
    }
    if (wire != expected_wire_type(f)) return Error{"invalid wire type"};
    switch (wire) {
      case WFL::WIRETYPE_VARINT: {
        std::uint64_t v = 0;
        if (!in.ReadVarint64(&v)) return Error{"invalid varint"};
        break;
      }
      case WFL::WIRETYPE_FIXED64: {
        std::uint64_t v = 0;
        if (!in.ReadLittleEndian64(&v)) return Error{"buffer underflow"};
        break;
      }
      case WFL::WIRETYPE_FIXED32: {
        std::uint32_t v = 0;
        if (!in.ReadLittleEndian32(&v)) return Error{"buffer underflow"};
        break;
      }
      case WFL::WIRETYPE_LENGTH_DELIMITED: {
        std::uint32_t len = 0;
        if (!in.ReadVarint32(&len)) return Error{"invalid length"};
        if (static_cast<int>(len) < 0 || static_cast<int>(len) > in.BytesUntilLimit()) {
          return Error{"buffer underflow"};
        }
        if (f->type() == pb::FieldDescriptor::TYPE_MESSAGE) {
          if (depth + 1 > kMaxDepth) return Error{"recursion limit reached"};
          auto limit = in.PushLimit(static_cast<int>(len));
          if (auto r = walk(in, f->message_type(), depth + 1); !r) return r;
          in.PopLimit(limit);
        } else {
          std::string bytes;
          if (!in.ReadString(&bytes, static_cast<int>(len))) return Error{"buffer underflow"};
          if (f->type() == pb::FieldDescriptor::TYPE_STRING && !is_valid_utf8(bytes)) {
            return Error{"invalid string value: data is not UTF-8 encoded"};
          }
        }
        break;
      }
      default:
        return Error{"invalid wire type"};
    }
  }
}

}  // namespace

Result<void> decode_strict(std::string_view body, google::protobuf::Message& out) {
  {
    pb::io::CodedInputStream in(reinterpret_cast<const std::uint8_t*>(body.data()),
                                static_cast<int>(body.size()));
    in.SetRecursionLimit(kMaxDepth);
    in.PushLimit(static_cast<int>(body.size()));
    if (auto r = walk(in, out.GetDescriptor(), 0); !r) return r;
  }
  if (!out.ParseFromArray(body.data(), static_cast<int>(body.size()))) {
    return Error{"invalid message"};
  }
  return {};
}

}  // namespace zelvik::push
