local function main()
  local keys, seed = {}, 42
  for i = 1, 100000 do
    seed = (seed * 1103515245 + 12345) % 2147483648
    keys[#keys + 1] = string.format("k%d", seed % 30000)
  end
  local counts, n = {}, 0
  for _ = 1, 30 do
    for _, k in ipairs(keys) do
      local c = counts[k]
      if c == nil then n = n + 1; c = 0 end
      counts[k] = c + 1
    end
  end
  local best = 0
  for _, c in pairs(counts) do if c > best then best = c end end
  print(n, best)
end
main()
