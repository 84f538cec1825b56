-- device-setup.lua - Wireshark dissector of Device Setup's setup datagram.
--
-- The device-setup package installs it where Wireshark loads Lua plugins
-- by itself; from a source tree: tshark -X lua_script:data/device-setup.lua
--
-- A datagram is a 16-byte header - "QUMO", version, the MAC address of the
-- addressed (request) or answering (answer) device, the operation or result
-- code, a big-endian sequence number - and the parameters as lines of
-- "key=value" text ended by one NUL byte.  Requests go to UDP port 25833,
-- answers to the port the request came from (25832 for device-setup).
-- The header does not say which of the two a datagram is, so the ports do.
-- An answer carries the sequence number of its request, which ties the
-- two together (in a capture that holds both).
--
-- The parameters are shown the way a receiver reads them: the receiver
-- overwrites the last byte of the datagram with a NUL before parsing (a
-- sender that leaves out the NUL loses its last character), reads up to
-- the first NUL, skips empty lines, and refuses the whole datagram when a
-- line begins with "=", a space or a tab.  Everything a receiver would
-- refuse or read differently from what was sent gets an expert warning.
--
-- The passwords (supw, supwnew) travel in clear text; this dissector shows
-- that they are there and never their values, so that a capture can be
-- looked at, and its dissection shared, without giving them away.

local proto = Proto("qdsetup", "Device Setup Protocol")

local HEADER_LEN = 16
local MAX_DATAGRAM = 1432   -- header and at most 1416 bytes of payload
local MAX_KEY = 63
local MAX_VALUE = 2047

local request_codes = {
    [0] = "Query",
    [1] = "Setup",
    [2] = "Discovery",
}
-- The device's result, as device-setup reports it.
local result_codes = {
    [0] = "Success",
    [1] = "An unknown error occurred.",
    [2] = "Permission denied.",
    [3] = "Authentication failed.",
    [4] = "An parameter error occurred.",
}
local secret_keys = { supw = true, supwnew = true }

-- Whether a device could take key for a password's: not only the exact
-- key, but the key as a lenient receiver reads it - without control
-- characters before it (the CR of a CR LF line end) and up to the next
-- one (the CR of "supw\r=", a NUL, where a line-based or C-string reader
-- stops), in any case ("SUPW").  Shown wrongly, a password is out; hidden
-- wrongly, a value is, which costs nothing.
local function is_secret_key(key)
    local stem = key:gsub("^%c+", ""):match("^[^%c]*"):lower()
    return secret_keys[stem] == true
end

local f = {
    magic = ProtoField.string("qdsetup.magic", "Magic"),
    version = ProtoField.uint8("qdsetup.version", "Version"),
    mac = ProtoField.ether("qdsetup.mac", "MAC address",
        "Request: the addressed device (ff:ff:ff:ff:ff:ff: every device); answer: the answering device"),
    response = ProtoField.bool("qdsetup.response", "Direction", base.NONE,
        { "Answer (from the device port)", "Request (to the device port)" }),
    request = ProtoField.uint8("qdsetup.request", "Operation", base.DEC,
        request_codes),
    result = ProtoField.uint8("qdsetup.result", "Result", base.DEC,
        result_codes),
    seq = ProtoField.uint32("qdsetup.seq", "Sequence number", base.DEC),
    request_in = ProtoField.framenum("qdsetup.request_in", "Request in",
        base.NONE, frametype.REQUEST),
    answer_to = ProtoField.uint8("qdsetup.answer_to", "Answer to", base.DEC,
        request_codes),
    payload_len = ProtoField.uint16("qdsetup.payload_len", "Payload length",
        base.DEC),
    params = ProtoField.none("qdsetup.params", "Parameters"),
    lost = ProtoField.uint8("qdsetup.lost_byte", "Byte read as NUL", base.HEX),
    param = ProtoField.string("qdsetup.param", "Parameter"),
    key = ProtoField.string("qdsetup.param.key", "Key"),
    value = ProtoField.string("qdsetup.param.value", "Value"),
    hidden = ProtoField.bool("qdsetup.param.value_hidden", "Value hidden"),
    -- The known keys, for filters such as qdsetup.ip == "10.1.0.9".
    su = ProtoField.string("qdsetup.su", "Super user login"),
    ipacp = ProtoField.string("qdsetup.ipacp", "IP auto configuration"),
    ip = ProtoField.string("qdsetup.ip", "IP address"),
    nm = ProtoField.string("qdsetup.nm", "Subnet mask"),
    gw = ProtoField.string("qdsetup.gw", "Gateway"),
    bn = ProtoField.string("qdsetup.bn", "Device type"),
    -- A request's Ethernet destination: everyone, or one station alone
    -- (device-setup sends the password so where it can).
    way = ProtoField.string("qdsetup.way", "Sent to"),
}
proto.fields = {
    f.magic, f.version, f.mac, f.response, f.request, f.result, f.seq,
    f.request_in, f.answer_to,
    f.payload_len, f.params, f.lost, f.param, f.key, f.value, f.hidden,
    f.su, f.ipacp, f.ip, f.nm, f.gw, f.bn, f.way,
}
local eth_dst = Field.new("eth.dst")
local known_key_fields = {
    su = f.su, ipacp = f.ipacp, ip = f.ip, nm = f.nm, gw = f.gw, bn = f.bn,
}

local MALFORMED = expert.group.MALFORMED
local WARN = expert.severity.WARN
local e = {
    short = ProtoExpert.new("qdsetup.short",
        "Shorter than the 16-byte header: receivers drop it", MALFORMED, WARN),
    magic = ProtoExpert.new("qdsetup.bad_magic",
        "Magic is not \"QUMO\": receivers drop it", MALFORMED, WARN),
    version = ProtoExpert.new("qdsetup.bad_version",
        "Version above 1: receivers drop it", MALFORMED, WARN),
    long = ProtoExpert.new("qdsetup.too_long",
        "Longer than 1432 bytes: more than a sender may send", MALFORMED, WARN),
    no_nul = ProtoExpert.new("qdsetup.no_nul",
        "Payload does not end in a NUL byte: the receiver loses its last byte",
        MALFORMED, WARN),
    parse = ProtoExpert.new("qdsetup.parse_error",
        "Line without a key: receivers drop the datagram", MALFORMED, WARN),
    key_cut = ProtoExpert.new("qdsetup.key_too_long",
        "Key longer than 63 bytes: the receiver keeps 63 and drops the value",
        MALFORMED, WARN),
    value_cut = ProtoExpert.new("qdsetup.value_too_long",
        "Value longer than 2047 bytes: the receiver keeps 2047", MALFORMED, WARN),
    cut = ProtoExpert.new("qdsetup.capture_cut",
        "Datagram not captured whole: the parameters are not shown",
        expert.group.UNDECODED, expert.severity.NOTE),
    after_nul = ProtoExpert.new("qdsetup.after_nul",
        "Bytes after the first NUL: receivers ignore them",
        expert.group.PROTOCOL, WARN),
    code = ProtoExpert.new("qdsetup.unknown_code", "Unknown code",
        expert.group.PROTOCOL, WARN),
    error = ProtoExpert.new("qdsetup.error", "The device reports an error",
        expert.group.RESPONSE_CODE, expert.severity.NOTE),
    other_device = ProtoExpert.new("qdsetup.other_device",
        "Answer from another device than the one addressed",
        expert.group.PROTOCOL, WARN),
    discovery_error = ProtoExpert.new("qdsetup.discovery_error",
        "Discovery answered with an error: device-setup does not list the device",
        expert.group.PROTOCOL, WARN),
}
proto.experts = {
    e.short, e.magic, e.version, e.long, e.no_nul, e.parse, e.key_cut,
    e.value_cut, e.cut, e.after_nul, e.code, e.error, e.other_device,
    e.discovery_error,
}

proto.prefs.device_port = Pref.uint("Device port", 25833,
    "UDP port the devices listen on: datagrams to it are requests")
proto.prefs.tool_port = Pref.uint("Tool port", 25832,
    "UDP port device-setup sends from: datagrams to it are answers")

-- Requests go to the device port; answers come from it, to whatever port
-- the request came from.
local function is_answer(pinfo)
    local device_port = proto.prefs.device_port
    if pinfo.dst_port == device_port then return false end
    if pinfo.src_port == device_port then return true end
    if pinfo.dst_port == proto.prefs.tool_port then return true end
    return false
end

-- The first request of each sequence number in the capture: device-setup
-- takes an answer for the request whose number it carries, and so does
-- this dissector.
local requests = {}
function proto.init()
    requests = {}
end

local BROADCAST = string.rep("\255", 6)

-- Ties an answer to its request: the request's frame and operation, and
-- what device-setup makes of the answer.
local function match_answer(pinfo, tree, seq, code, mac)
    local request = requests[seq]
    if request == nil or request.frame >= pinfo.number then
        return
    end
    tree:add(f.request_in, request.frame):set_generated()
    local item = tree:add(f.answer_to, request.code)
    item:set_generated()
    if request.code == 2 and code ~= 0 then
        item:add_proto_expert_info(e.discovery_error)
    end
    if request.mac ~= BROADCAST and request.mac ~= mac then
        item:add_proto_expert_info(e.other_device)
    end
end

local function printable(s)
    return (s:gsub("[^\32-\126]", function(c)
        return string.format("\\x%02x", c:byte())
    end))
end

-- One payload line, as the receiver reads it: text holds the line's bytes
-- as read (the last byte of the datagram already replaced by a NUL), at
-- offset `at` of the datagram.  Returns false for a line the receiver
-- refuses.
local function add_line(tvb, tree, text, at, number)
    local range = tvb(at, #text)
    local first = text:sub(1, 1)
    if first == "=" or first == " " or first == "\t" then
        local item = tree:add(f.param, range, printable(text))
        item:add_proto_expert_info(e.parse, string.format(
            "Line %d begins with \"%s\": receivers drop the datagram",
            number, printable(first)))
        return false
    end
    local key = text:match("^[^= \t]+")
    local rest = text:sub(#key + 1)
    local value, value_at = nil, nil
    local key_cut = #key > MAX_KEY
    if key_cut then
        key = key:sub(1, MAX_KEY)
    elseif rest:sub(1, 1) == "=" and #rest > 1 then
        value = rest:sub(2)
        value_at = at + #key + 1
    end
    local secret = is_secret_key(key)
    local item
    if secret then
        -- Only the key and "=" are the item's bytes: selecting it shows
        -- no password.
        item = tree:add(f.param, tvb(at, math.min(#text, #key + 1)),
            printable(key) .. (value and "=<hidden>" or "="))
    else
        item = tree:add(f.param, range, printable(key) .. "=" ..
            printable(value or ""))
    end
    item:add(f.key, tvb(at, #key), key)
    if key_cut then
        item:add_proto_expert_info(e.key_cut)
    end
    if value == nil then
        item:append_text(" (no value)")
        return true
    end
    if secret then
        item:add(f.hidden, tvb(at, #key), true):set_generated()
        item:append_text(" (password present, value not shown)")
        return true
    end
    if #value > MAX_VALUE then
        item:add_proto_expert_info(e.value_cut)
        value = value:sub(1, MAX_VALUE)
    end
    local value_range = tvb(value_at, #value)
    item:add(f.value, value_range, value)
    local known = known_key_fields[key]
    if known then
        item:add(known, value_range, value):set_hidden()
    end
    return true
end

local function dissect_payload(tvb, tree, length)
    local n = length - HEADER_LEN
    if n == 0 then
        return   -- a bare header: no parameters
    end
    tree = tree:add(f.params, tvb(HEADER_LEN, n))
    local bytes = tvb:raw(HEADER_LEN, n)
    if bytes:byte(n) ~= 0 then
        local lost = bytes:sub(n, n)
        tree:add_proto_expert_info(e.no_nul, string.format(
            "Payload does not end in a NUL byte: the receiver reads \"%s\" as NUL",
            printable(lost)))
        tree:add(f.lost, tvb(length - 1, 1))
    end
    -- What the receiver reads: the last byte as NUL, up to the first NUL.
    local read = bytes:sub(1, n - 1) .. "\0"
    local text = read:sub(1, read:find("\0", 1, true) - 1)
    if #text + 1 < n then
        tree:add_proto_expert_info(e.after_nul, string.format(
            "%d bytes after the first NUL: receivers ignore them",
            n - #text - 1))
    end
    local pos, number = 1, 0
    while pos <= #text do
        local nl = text:find("\n", pos, true)
        local stop = nl and nl - 1 or #text
        if stop >= pos then
            number = number + 1
            if not add_line(tvb, tree, text:sub(pos, stop),
                    HEADER_LEN + pos - 1, number) then
                break
            end
        end
        pos = stop + 2
    end
    tree:append_text(string.format(" (%d)", number))
end

function proto.dissector(tvb, pinfo, root)
    -- The datagram's length; a capture with a small snapshot length may
    -- hold fewer of its bytes.
    local length = tvb:reported_length_remaining()
    local captured = tvb:len()
    pinfo.cols.protocol = "QDSETUP"
    local answer = is_answer(pinfo)
    local tree = root:add(proto, tvb(), "Device Setup Protocol, " ..
        (answer and "Answer" or "Request"))
    tree:add(f.response, answer):set_generated()
    local dst = eth_dst()
    if not answer and dst then
        local everyone = dst.range:bytes():raw() == string.rep("\255", 6)
        tree:add(f.way, everyone and "every station (Ethernet broadcast)"
            or ("one station alone (Ethernet unicast to " ..
                tostring(dst.range:ether()) .. ")")):set_generated()
    end
    if length < HEADER_LEN then
        tree:add_proto_expert_info(e.short, string.format(
            "%d bytes, shorter than the 16-byte header: receivers drop it",
            length))
        pinfo.cols.info = string.format("Malformed: %d bytes", length)
        return length
    end
    if captured < HEADER_LEN then
        tree:add_proto_expert_info(e.cut, string.format(
            "Only %d of the datagram's %d bytes captured", captured, length))
        return length
    end
    if length > MAX_DATAGRAM then
        tree:add_proto_expert_info(e.long)
    end

    local magic = tvb(0, 4)
    local magic_item = tree:add(f.magic, magic)
    local bad_magic = magic:string() ~= "QUMO"
    if bad_magic then
        magic_item:add_proto_expert_info(e.magic)
    end
    local version = tvb(4, 1):uint()
    local version_item = tree:add(f.version, tvb(4, 1))
    if version > 1 then
        version_item:add_proto_expert_info(e.version)
    end
    local mac = tvb(5, 6)
    tree:add(f.mac, mac)
    local code = tvb(11, 1):uint()
    local code_name
    if answer then
        local item = tree:add(f.result, tvb(11, 1))
        code_name = result_codes[code]
        if code_name == nil then
            item:add_proto_expert_info(e.code, string.format(
                "Unknown result code %d: device-setup shows an unregistered error",
                code))
            code_name = "code " .. code
        elseif code ~= 0 then
            item:add_proto_expert_info(e.error, code_name)
        end
    else
        local item = tree:add(f.request, tvb(11, 1))
        code_name = request_codes[code]
        if code_name == nil then
            item:add_proto_expert_info(e.code, string.format(
                "Unknown operation %d: a device answers \"An unknown error occurred.\"",
                code))
            code_name = "operation " .. code
        end
    end
    local seq = tvb(12, 4):uint()
    tree:add(f.seq, tvb(12, 4))
    local mac_bytes = mac:raw()
    if answer then
        match_answer(pinfo, tree, seq, code, mac_bytes)
    elseif not pinfo.visited and requests[seq] == nil then
        requests[seq] = { frame = pinfo.number, code = code, mac = mac_bytes }
    end
    tree:add(f.payload_len, length - HEADER_LEN):set_generated()
    if captured < length then
        tree:add_proto_expert_info(e.cut, string.format(
            "Only %d of the datagram's %d bytes captured: the parameters are not shown",
            captured, length))
    else
        dissect_payload(tvb, tree, length)
    end

    local mac_text = tostring(mac:ether())
    if answer then
        pinfo.cols.info = string.format("Answer from %s: %s, seq %u",
            mac_text, code_name, seq)
    else
        pinfo.cols.info = string.format("%s request to %s, seq %u",
            code_name, mac_text, seq)
    end
    if bad_magic or version > 1 then
        pinfo.cols.info:prepend("[Malformed] ")
    end
    return length
end

local udp_port = DissectorTable.get("udp.port")
local registered = {}
local function register_ports()
    for _, port in ipairs(registered) do
        udp_port:remove(port, proto)
    end
    registered = { proto.prefs.device_port, proto.prefs.tool_port }
    for _, port in ipairs(registered) do
        udp_port:add(port, proto)
    end
end
function proto.prefs_changed()
    register_ports()
end
register_ports()
