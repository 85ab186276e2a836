local NULL = {}
local function build(n)
  local items = {}
  for i = 0, n - 1 do
    items[#items + 1] = {{"id", i}, {"name", string.format("item%d", i)},
      {"tags", {list = {"a", "b", tostring(i % 7)}}}, {"price", i * 1.5},
      {"meta", {{"ok", i % 2 == 0}, {"parent", NULL}}}}
  end
  return {{"items", {list = items}}, {"count", n}}
end
local dump
dump = function(v, out)
  local t = type(v)
  if t == "table" and v.list then
    out[#out + 1] = "["
    for i, x in ipairs(v.list) do
      if i > 1 then out[#out + 1] = "," end
      dump(x, out)
    end
    out[#out + 1] = "]"
  elseif v == NULL then out[#out + 1] = "null"
  elseif t == "table" then
    out[#out + 1] = "{"
    for i, kv in ipairs(v) do
      if i > 1 then out[#out + 1] = "," end
      out[#out + 1] = '"' .. kv[1] .. '":'
      dump(kv[2], out)
    end
    out[#out + 1] = "}"
  elseif t == "string" then out[#out + 1] = '"' .. v .. '"'
  elseif t == "boolean" then out[#out + 1] = v and "true" or "false"
  elseif math.type(v) == "float" then out[#out + 1] = string.format("%.17g", v)
  else out[#out + 1] = tostring(v) end
end
local total = 0
for _ = 1, 5 do
  local out = {}
  dump(build(20000), out)
  total = total + #table.concat(out)
end
print(total)
