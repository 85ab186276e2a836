-- Lua 5.4 peer of collections_records.zv: the same records, a breadth-first walk through a
-- queue with grouping, the per-group sort by (score, id) and the ten largest (score, id)
-- pairs by a heap, with the CPU seconds of each phase.
--   lua5.4 bench/containers/collections_records.lua [records]
local function build(n)
  local records = {}
  for i = 0, n - 1 do
    local rec = {id = i, name = string.format("rec%d", i), group = string.format("g%d", i % 101),
                 score = (i * 7919) % 100003, tags = {string.format("t%d", i % 13), "x"}, children = {}}
    records[i + 1] = rec
    if i > 0 then
      local parent = records[(i - 1) // 4 + 1].children
      parent[#parent + 1] = rec
    end
  end
  return records[1]
end

local function less(a, b)
  if a[1] ~= b[1] then return a[1] < b[1] end
  return a[2] < b[2]
end

-- The n largest (score, id) pairs of the records: a min-heap of n, its root displaced by
-- anything larger.
local function nlargest(n, records)
  local h = {}
  local function siftup(pos)
    local size = #h
    while true do
      local c = 2 * pos
      if c > size then break end
      if c + 1 <= size and less(h[c + 1], h[c]) then c = c + 1 end
      if not less(h[c], h[pos]) then break end
      h[c], h[pos] = h[pos], h[c]
      pos = c
    end
  end
  for _, rec in ipairs(records) do
    local it = {rec.score, rec.id}
    if #h < n then
      h[#h + 1] = it
      local pos = #h
      while pos > 1 and less(h[pos], h[pos // 2]) do
        h[pos], h[pos // 2] = h[pos // 2], h[pos]
        pos = pos // 2
      end
    elseif less(h[1], it) then
      h[1] = it
      siftup(1)
    end
  end
  table.sort(h, function(a, b) return less(b, a) end)
  return h
end

local function walk(root)
  local groups, names = {}, {}
  local queue, head, tail = {root}, 1, 1
  local walked = 0
  while head <= tail do
    local rec = queue[head]
    queue[head] = nil
    head = head + 1
    local g = groups[rec.group]
    if not g then
      g = {}
      groups[rec.group] = g
      names[#names + 1] = rec.group
    end
    g[#g + 1] = rec
    for _, c in ipairs(rec.children) do
      tail = tail + 1
      queue[tail] = c
    end
    walked = walked + 1
  end
  return walked, groups, names
end

local function bykey(a, b)
  if a.score ~= b.score then return a.score < b.score end
  return a.id < b.id
end

local function sort_groups(groups, names)
  table.sort(names)
  local firsts, everyone = 0, {}
  for _, name in ipairs(names) do
    local members = groups[name]
    table.sort(members, bykey)
    firsts = firsts + members[1].id
    table.move(members, 1, #members, #everyone + 1, everyone)
  end
  return firsts, everyone
end

local count = tonumber(arg[1]) or 1000000
local c0 = os.clock()
local root = build(count)
local c1 = os.clock()
local walked, groups, names = walk(root)
local c2 = os.clock()
local firsts, everyone = sort_groups(groups, names)
local c3 = os.clock()
local top = nlargest(10, everyone)
local c4 = os.clock()
print(string.format("%d %d %d (%d, %d) (%d, %d)", walked, #names, firsts, top[1][1], top[1][2], top[10][1], top[10][2]))
print(string.format("build %.2f s, walk and group %.2f s, sort %.2f s, nlargest %.2f s; tools %.2f s (cpu)",
                    c1 - c0, c2 - c1, c3 - c2, c4 - c3, c4 - c1))
