local function copy(t) local r = {} for i = 1, #t do r[i] = t[i] end return r end
local function main()
  local seed, data = 7, {}
  for i = 1, 300000 do
    seed = (seed * 1103515245 + 12345) % 2147483648
    data[i] = seed
  end
  local a = copy(data); table.sort(a)
  local b = copy(a); table.sort(b)
  local c = copy(a); table.sort(c, function(x, y) return x > y end)
  print(a[1], a[#a], b[1001], c[1001])
end
main()
