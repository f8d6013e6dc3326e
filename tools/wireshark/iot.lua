-- Wireshark dissector for the flight recorder's captures (iottrace pcap).
--
--   tshark -X lua_script:tools/wireshark/iot.lua -r OUT.pcapng
--   wireshark -X lua_script:tools/wireshark/iot.lua OUT.pcapng
-- or copy this file into Wireshark's personal plugins folder.
--
-- Each packet (link type USER0) starts with the record head iottrace writes:
-- u8 source, u8 direction, u16 flags, u16 note length, the note, the bytes.
-- The bytes are decoded by source:
--   vehicle, ble, factory  serial frame (0x02 dst src id len payload CRC 0x03),
--                          phone package ("AT>" 00 05 L frame CR LF),
--                          caret frame (0x5E 00 T cmd params CRC-16/ARC)
--   cloud                  the MQTT topic (the note), the cloud frame carried as
--                          hexadecimal text: message id, target, command, body
--   modem, gnss, platform  text
-- Filter fields: iot.*, iot.serial.*, iot.phone.*, iot.caret.*, iot.cloud.*.

local iot = Proto("iot", "IoT unit flight recorder")

local sources = { [1] = "vehicle", [2] = "ble", [3] = "factory", [4] = "cloud", [5] = "modem", [6] = "gnss", [7] = "platform" }
local dirs = { [0] = "in", [1] = "out", [2] = "event" }
local nodes = {
  [0x01] = "motor controller", [0x02] = "remote control", [0x03] = "display", [0x04] = "phone app",
  [0x05] = "battery 1", [0x15] = "battery 2", [0x25] = "battery 3", [0x06] = "unit", [0x07] = "BLE MCU",
  [0x08] = "vehicle MCU", [0x09] = "factory tester", [0xAA] = "flashing tool", [0xFF] = "broadcast",
}
local commands = {
  [1] = "power", [2] = "motor lock", [3] = "light", [1001] = "echo", [1002] = "setting", [1003] = "setting",
  [1004] = "server switch", [1005] = "setting", [1006] = "setting",
}

local f = iot.fields
f.source = ProtoField.uint8("iot.source", "Source", base.DEC, sources)
f.dir = ProtoField.uint8("iot.dir", "Direction", base.DEC, dirs)
f.flags = ProtoField.uint16("iot.flags", "Flags", base.HEX)
f.refused = ProtoField.bool("iot.refused", "Refused by the link", 16, nil, 0x0001)
f.cut = ProtoField.bool("iot.cut", "Cut", 16, nil, 0x0002)
f.masked = ProtoField.bool("iot.masked", "Masked (credentials)", 16, nil, 0x0010)
f.note = ProtoField.string("iot.note", "Note")
f.text = ProtoField.string("iot.text", "Text")

f.s_dst = ProtoField.uint8("iot.serial.dst", "Destination", base.HEX, nodes)
f.s_src = ProtoField.uint8("iot.serial.src", "Source node", base.HEX, nodes)
f.s_id = ProtoField.uint16("iot.serial.msgid", "Message id", base.HEX)
f.s_len = ProtoField.uint16("iot.serial.len", "Payload length", base.DEC)
f.s_payload = ProtoField.bytes("iot.serial.payload", "Payload")
f.s_crc = ProtoField.uint16("iot.serial.crc", "CRC-16/CCITT-FALSE", base.HEX)
f.s_crc_ok = ProtoField.bool("iot.serial.crc_ok", "CRC good")

f.p_len = ProtoField.uint8("iot.phone.len", "Wrapped frame length", base.DEC)
f.p_body = ProtoField.string("iot.phone.body", "Body")

f.c_len = ProtoField.uint8("iot.caret.len", "Total length", base.DEC)
f.c_cmd = ProtoField.uint8("iot.caret.cmd", "Command", base.HEX)
f.c_params = ProtoField.bytes("iot.caret.params", "Parameters")
f.c_crc_ok = ProtoField.bool("iot.caret.crc_ok", "CRC good")

f.m_topic = ProtoField.string("iot.cloud.topic", "Topic")
f.m_qos = ProtoField.uint8("iot.cloud.qos", "QoS", base.DEC)
f.m_kind = ProtoField.string("iot.cloud.kind", "Kind")
f.m_ver = ProtoField.uint32("iot.cloud.version", "Version word", base.HEX)
f.m_msgid = ProtoField.uint32("iot.cloud.msgid", "Message id", base.HEX)
f.m_target = ProtoField.uint8("iot.cloud.target", "Target", base.DEC)
f.m_cmd = ProtoField.uint16("iot.cloud.cmd", "Command", base.DEC, commands)
f.m_blen = ProtoField.uint16("iot.cloud.body_len", "Body length", base.DEC)
f.m_body = ProtoField.bytes("iot.cloud.body", "Body")
f.m_url = ProtoField.string("iot.cloud.url", "Download URL")

local function crc16_ccitt_false(tvb, from, n)
  local c = 0xFFFF
  for i = from, from + n - 1 do
    c = bit32.bxor(c, bit32.lshift(tvb(i, 1):uint(), 8))
    for _ = 1, 8 do
      if bit32.band(c, 0x8000) ~= 0 then
        c = bit32.band(bit32.bxor(bit32.lshift(c, 1), 0x1021), 0xFFFF)
      else
        c = bit32.band(bit32.lshift(c, 1), 0xFFFF)
      end
    end
  end
  return c
end

local function crc16_arc(tvb, from, n)
  local c = 0
  for i = from, from + n - 1 do
    c = bit32.bxor(c, tvb(i, 1):uint())
    for _ = 1, 8 do
      if bit32.band(c, 1) ~= 0 then c = bit32.bxor(bit32.rshift(c, 1), 0xA001) else c = bit32.rshift(c, 1) end
    end
  end
  return c
end

-- A serial frame at tvb(at), n bytes; true when it is one.
local function serial_frame(tvb, at, n, tree, pinfo)
  if n < 10 or tvb(at, 1):uint() ~= 0x02 then return false end
  local len = tvb(at + 5, 2):le_uint()
  if n ~= len + 10 or tvb(at + n - 1, 1):uint() ~= 0x03 then return false end
  local t = tree:add(iot, tvb(at, n), "Serial frame")
  t:add(f.s_dst, tvb(at + 1, 1))
  t:add(f.s_src, tvb(at + 2, 1))
  local id = tvb(at + 3, 2):le_uint()
  t:add_le(f.s_id, tvb(at + 3, 2))
  t:add_le(f.s_len, tvb(at + 5, 2))
  if len > 0 then t:add(f.s_payload, tvb(at + 7, len)) end
  local crc = tvb(at + 7 + len, 2):le_uint()
  t:add_le(f.s_crc, tvb(at + 7 + len, 2))
  local ok = crc == crc16_ccitt_false(tvb, at + 1, 6 + len)
  t:add(f.s_crc_ok, ok)
  pinfo.cols.info:append(string.format(" %02X>%02X %04X len %d%s", tvb(at + 2, 1):uint(), tvb(at + 1, 1):uint(), id, len,
    ok and "" or " [bad CRC]"))
  return true
end

local function serial(tvb, at, n, tree, pinfo)
  if serial_frame(tvb, at, n, tree, pinfo) then return end
  if n >= 5 and tvb(at, 3):string() == "AT>" and tvb(at + n - 2, 2):uint() == 0x0D0A then
    local t = tree:add(iot, tvb(at, n), "Phone package")
    pinfo.cols.info:append(" phone")
    if n >= 8 and tvb(at + 3, 2):uint() == 0x0005 and tvb(at + 5, 1):uint() == n - 8 then
      t:add(f.p_len, tvb(at + 5, 1))
      serial_frame(tvb, at + 6, n - 8, t, pinfo)
    else
      t:add(f.p_body, tvb(at + 3, n - 5))
    end
    return
  end
  if n >= 5 and tvb(at, 1):uint() == 0x5E then
    local t = tree:add(iot, tvb(at, n), "Caret frame")
    t:add(f.c_len, tvb(at + 2, 1))
    t:add(f.c_cmd, tvb(at + 3, 1))
    if n > 6 then t:add(f.c_params, tvb(at + 4, n - 6)) end
    t:add(f.c_crc_ok, tvb(at + n - 2, 2):uint() == crc16_arc(tvb, at, n - 2))
    pinfo.cols.info:append(string.format(" caret %02X", tvb(at + 3, 1):uint()))
  end
end

local function cloud(tvb, at, n, tree, pinfo, topic, qos)
  local t = tree:add(iot, tvb(at, n), "Cloud message")
  t:add(f.m_topic, topic)
  t:add(f.m_qos, qos)
  pinfo.cols.info:append(" " .. topic)
  if n == 0 then return end
  local hex = tvb(at, n):string()
  if #hex % 2 ~= 0 or hex:find("[^0-9A-Fa-f]") then
    t:add(f.text, tvb(at, n))
    return
  end
  local frame = ByteArray.new(hex):tvb("Cloud frame")
  local m = frame:len()
  local kind = topic:match("/(cmd/request)/") or topic:match("/(cmd/response)/") or topic:match("/(ota/request)/")
    or topic:match("/(ota/response)/")
  if not kind then return end
  t:add(f.m_kind, kind)
  if m < 11 then return end
  t:add_le(f.m_ver, frame(0, 4))
  t:add_le(f.m_msgid, frame(4, 4))
  t:add(f.m_target, frame(8, 1))
  if kind == "ota/request" then
    local len = frame(9, 2):le_uint()
    t:add_le(f.m_blen, frame(9, 2))
    if m >= 11 + len then t:add(f.m_url, frame(11, len):string():reverse()) end
    return
  end
  if m < 13 then return end
  local cmd = frame(9, 2):le_uint()
  t:add_le(f.m_cmd, frame(9, 2))
  local len = frame(11, 2):le_uint()
  t:add_le(f.m_blen, frame(11, 2))
  if len > 0 and m >= 13 + len then t:add(f.m_body, frame(13, len)) end
  pinfo.cols.info:append(string.format(" cmd %d%s", cmd, commands[cmd] and (" (" .. commands[cmd] .. ")") or ""))
end

function iot.dissector(tvb, pinfo, tree)
  if tvb:len() < 6 then return 0 end
  pinfo.cols.protocol = "IOT"
  local src = tvb(0, 1):uint()
  local dir = tvb(1, 1):uint()
  local flags = tvb(2, 2):le_uint()
  local nlen = tvb(4, 2):le_uint()
  if tvb:len() < 6 + nlen then return 0 end
  local t = tree:add(iot, tvb(), "IoT flight recorder")
  t:add(f.source, tvb(0, 1))
  t:add(f.dir, tvb(1, 1))
  local ft = t:add_le(f.flags, tvb(2, 2))
  ft:add_le(f.refused, tvb(2, 2))
  ft:add_le(f.cut, tvb(2, 2))
  ft:add_le(f.masked, tvb(2, 2))
  local note = ""
  if nlen > 0 then
    note = tvb(6, nlen):string()
    t:add(f.note, tvb(6, nlen))
  end
  local at = 6 + nlen
  local n = tvb:len() - at
  pinfo.cols.info = (sources[src] or tostring(src)) .. " " .. (dirs[dir] or tostring(dir))
  if bit32.band(flags, 1) ~= 0 then pinfo.cols.info:append(" refused (" .. note .. ")") end
  if src >= 1 and src <= 3 then
    if n > 0 then serial(tvb, at, n, t, pinfo) end
  elseif src == 4 and dir ~= 2 then
    cloud(tvb, at, n, t, pinfo, note, bit32.rshift(bit32.band(flags, 0x0c), 2))
  elseif n > 0 then
    t:add(f.text, tvb(at, n))
    pinfo.cols.info:append(" " .. (tvb(at, n):string():gsub("[\r\n]+", " ")))
  end
  return tvb:len()
end

local encaps = wtap_encaps or wtap
DissectorTable.get("wtap_encap"):add(encaps.USER0, iot)
