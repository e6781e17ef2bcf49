/*
 * Holds a constant table of message keys with an English and a Chinese text each, and hands it out
 * as a span. The PPP code asks its host to translate a key and feeds the result to Sprintf with
 * the arguments, so each text works as a format string and not just as a label.
 */
#include "desktop/tunnel/ppp/ppp_catalog.h"

namespace velora {
namespace {

// Both texts of an entry must take the same arguments in the same order, because the call site
// passes them without knowing the language. For example, ppp.length_field_error gets the length
// field and then the bytes present: a field of 10 with 8 bytes there reads "length field error: 10
// > 8". Keys are plain strings matched at run time, so renaming one here means changing its call
// sites too.
constexpr PPPCatalogEntry kEntries[] = {
    {"ppp.sent_lcp_request", "Sent LCP request ID=%d", "发送LCP请求 ID=%d"},
    {"ppp.send_sstp_data_packet_failed", "sendSstpDataPacket failed: %v", "sendSstpDataPacket 失败: %v"},
    {"ppp.chap_challenge_insufficient_data", "CHAP Challenge insufficient data", "CHAP Challenge 数据不足"},
    {"ppp.chap_challenge_format_error", "CHAP Challenge data format error", "CHAP Challenge 数据格式错误"},
    {"ppp.frame_too_short", "PPP frame too short: %d bytes", "PPP帧太短: %d bytes"},
    {"ppp.received_frame_protocol", "Received PPP frame, protocol: 0x%04X", "收到PPP帧，协议: 0x%04X"},
    {"ppp.received_compressed_frame_protocol", "Received compressed PPP frame, protocol: 0x%04X",
     "收到压缩PPP帧，协议: 0x%04X"},
    {"ppp.received_frame_raw", "Received PPP frame raw data: % 02x", "收到PPP帧原始数据: % 02x"},
    {"parse_ppp_packet_failed", "Failed to parse PPP packet: %v", "解析 PPP 数据包失败: %v"},
    {"ppp.packet_sent_to_manager_queue", "PPP packet queued to manager: Protocol=0x%04x, Code=%d, ID=%d",
     "PPP包已发送到管理器队列: Protocol=0x%04x, Code=%d, ID=%d"},
    {"ppp.manager_queue_full_drop", "PPP manager queue full, dropping packet: Protocol=0x%04x",
     "PPP管理器队列已满，丢弃包: Protocol=0x%04x"},
    {"ppp.unsupported_protocol_length", "Unsupported PPP protocol: 0x%04X, data length: %d",
     "不支持的PPP协议: 0x%04X，数据长度: %d"},
    {"ppp.raw_data_first_32_bytes", "First 32 bytes of raw data: % 02x", "原始数据前32字节: % 02x"},
    {"ppp.full_raw_data", "Full raw data: % 02x", "完整原始数据: % 02x"},
    {"detected_abnormal_protocol", "Detected abnormal protocol number: 0x%04X, possible data parsing error",
     "检测到异常协议号: 0x%04X, 可能是数据解析错误"},
    {"ppp.packet_too_short_error", "PPP packet too short: %d bytes", "PPP 数据包太短: %d bytes"},
    {"ppp.length_field_error", "length field error: %d > %d", "length字段错误: %d > %d"},
    {"ppp.parsing_packet_protocol_code_id", "Parsing PPP packet: Protocol=0x%04x, Code=%d, ID=%d",
     "解析PPP包: Protocol=0x%04x, Code=%d, ID=%d"},
    {"data.received_ip_packet_length_phase", "Received IP packet, length: %d, current PPP phase: %d",
     "收到IP数据包，长度: %d，当前PPP阶段: %d"},
    {"data.received_ip_packet_out_of_phase_ignore",
     "Received IP packet outside data phase (current: %d, required: %d) - ignoring",
     "在非数据传输阶段收到IP包，忽略（当前阶段: %d，需要阶段: %d）"},
    {"client.tun_interface_nil", "TUN interface is nil, cannot forward IP packet", "TUN接口为空，无法转发IP包"},
    {"client.write_tun_failed", "Failed to write to TUN interface: %v", "写入TUN接口失败: %v"},
    {"data.sstp_to_tun_bytes_written", "SSTP -> TUN: %d bytes (wrote %d bytes)", "SSTP -> TUN: %d字节（写入了%d字节）"},
    {"ppp.sending_frame_protocol", "Sending PPP frame, protocol: 0x%04X", "发送PPP帧，协议: 0x%04X"},
    {"ppp.sending_protocol_reject_protocol", "Sending Protocol-Reject, protocol: 0x%04X",
     "发送Protocol-Reject，协议: 0x%04X"},
};

}  // namespace

// The array has static storage and is never modified, so the span and the texts in it stay valid
// for the whole run and can be read without a lock.
std::span<const PPPCatalogEntry> PPPCatalog() { return kEntries; }

}  // namespace velora
