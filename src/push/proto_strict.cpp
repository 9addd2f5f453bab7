#include "push/proto_strict.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>

namespace zelvik::push {

namespace {

namespace pb = google::protobuf;

constexpr int kMaxDepth = 32;

// The wire format's field encodings (the low three bits of a tag).
enum WireType : std::uint32_t {
  kVarint = 0,
  kFixed64 = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kFixed32 = 5,
};

std::uint32_t wire_type_of(std::uint32_t tag) { return tag & 7; }
std::uint32_t field_number_of(std::uint32_t tag) { return tag >> 3; }

// The one wire type a field of this descriptor may arrive with (none of the
// push messages has packed repeated scalars).
std::uint32_t expected_wire_type(const pb::FieldDescriptor* f) {
  switch (f->type()) {
    case pb::FieldDescriptor::TYPE_DOUBLE:
    case pb::FieldDescriptor::TYPE_FIXED64:
    case pb::FieldDescriptor::TYPE_SFIXED64:
      return kFixed64;
    case pb::FieldDescriptor::TYPE_FLOAT:
    case pb::FieldDescriptor::TYPE_FIXED32:
    case pb::FieldDescriptor::TYPE_SFIXED32:
      return kFixed32;
    case pb::FieldDescriptor::TYPE_STRING:
    case pb::FieldDescriptor::TYPE_BYTES:
    case pb::FieldDescriptor::TYPE_MESSAGE:
      return kLengthDelimited;
    case pb::FieldDescriptor::TYPE_GROUP:
      return kStartGroup;
    default:  // the integer, boolean and enum types
      return kVarint;
  }
}

bool skip_field(pb::io::CodedInputStream& in, std::uint32_t tag);

// Skips fields up to the end of the input or an end-group tag (which the
// caller checks with LastTagWas).
bool skip_group_body(pb::io::CodedInputStream& in) {
  for (;;) {
    const std::uint32_t tag = in.ReadTag();
    if (tag == 0 || wire_type_of(tag) == kEndGroup) return true;
    if (!skip_field(in, tag)) return false;
  }
}

// Skips an unknown field the way protobuf's parser does: field number 0 is
// refused, groups nest no deeper than the stream's recursion limit and must
// close with their own number.
bool skip_field(pb::io::CodedInputStream& in, std::uint32_t tag) {
  if (field_number_of(tag) == 0) return false;
  switch (wire_type_of(tag)) {
    case kVarint: {
      std::uint64_t v = 0;
      return in.ReadVarint64(&v);
    }
    case kFixed64: {
      std::uint64_t v = 0;
      return in.ReadLittleEndian64(&v);
    }
    case kLengthDelimited: {
      std::uint32_t len = 0;
      return in.ReadVarint32(&len) && in.Skip(static_cast<int>(len));
    }
    case kStartGroup: {
      if (!in.IncrementRecursionDepth() || !skip_group_body(in)) return false;
      in.DecrementRecursionDepth();
      return in.LastTagWas((field_number_of(tag) << 3) | kEndGroup);
    }
    case kFixed32: {
      std::uint32_t v = 0;
      return in.ReadLittleEndian32(&v);
    }
    default:  // an end-group tag with no group open, or no wire type at all
      return false;
  }
}

Result<void> walk(pb::io::CodedInputStream& in, const pb::Descriptor* d, int depth) {
  for (;;) {
    if (in.BytesUntilLimit() == 0) return {};
    const std::uint32_t tag = in.ReadTag();
    if (tag == 0) return Error{"invalid tag"};
    const int number = static_cast<int>(field_number_of(tag));
    const std::uint32_t wire = wire_type_of(tag);
    if (number == 0) return Error{"invalid tag"};
    const pb::FieldDescriptor* f = d->FindFieldByNumber(number);
    if (!f) {
      if (!skip_field(in, tag)) return Error{"invalid unknown field"};
      continue;
    }
    if (wire != expected_wire_type(f)) return Error{"invalid wire type"};
    switch (wire) {
      case kVarint: {
        std::uint64_t v = 0;
        if (!in.ReadVarint64(&v)) return Error{"invalid varint"};
        break;
      }
      case kFixed64: {
        std::uint64_t v = 0;
        if (!in.ReadLittleEndian64(&v)) return Error{"buffer underflow"};
        break;
      }
      case kFixed32: {
        std::uint32_t v = 0;
        if (!in.ReadLittleEndian32(&v)) return Error{"buffer underflow"};
        break;
      }
      case kLengthDelimited: {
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
