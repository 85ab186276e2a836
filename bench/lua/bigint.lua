-- Little-endian limbs of base 10^7: the same schoolbook work the interpreter's ints do.
local BASE = 10000000
local function mul_small(a, m)
  local carry = 0
  for i = 1, #a do
    local v = a[i] * m + carry
    a[i] = v % BASE
    carry = v // BASE
  end
  while carry > 0 do a[#a + 1] = carry % BASE; carry = carry // BASE end
end
local function digit_sum(a)
  local s = 0
  for i = 1, #a do
    local v = a[i]
    while v > 0 do s = s + v % 10; v = v // 10 end
  end
  return s
end
local f = {1}
for i = 2, 3000 do mul_small(f, i) end
print(digit_sum(f))
local p = {1}
for _ = 1, 100000 // 20 do mul_small(p, 1 << 20) end
print(digit_sum(p))
