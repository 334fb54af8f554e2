#!/usr/bin/env bash
# Makes the tree that the catalog rows rescan, with Debian's ffmpeg, when
# missing. Usage: bench/make-catalog-tree.sh WORK [ENTRIES]
#   WORK/catalog/tiny.mp4   half a second of a small picture and tone
#   WORK/catalog/tree/      ENTRIES (default 1,000,000) entries in
#                           directories of 1,000: dNNNN/NNNN.mp4. The first
#                           1% are files of their own (copies, each its own
#                           inode, so touching one changes that entry alone);
#                           the rest are hard links to copies of tiny.mp4
#                           (50,000 links each).
#   WORK/catalog/touch.list the copies, NUL-separated: the 1% to touch
# A tree of another size is made afresh.
set -euo pipefail
WORK=$1
ENTRIES=${2:-1000000}
DIR=$WORK/catalog
TREE=$DIR/tree
mkdir -p "$DIR"
if [ ! -s "$DIR/tiny.mp4" ]; then
  ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=64x48:rate=10" \
    -f lavfi -i "sine=frequency=440:sample_rate=8000" -t 0.5 -c:v libx264 -c:a aac \
    "$DIR/.tmp.tiny.mp4"
  mv "$DIR/.tmp.tiny.mp4" "$DIR/tiny.mp4"
fi
if [ -f "$DIR/tree.entries" ] && [ "$(cat "$DIR/tree.entries")" = "$ENTRIES" ]; then
  exit 0
fi
rm -rf "$TREE" "$DIR/tree.entries"
mkdir -p "$TREE"
echo "make-catalog-tree: $ENTRIES entries in $TREE" >&2
copies=$((ENTRIES / 100))
dirs=$(((ENTRIES + 999) / 1000))
# One directory of 1,000 links to a copy of tiny.mp4, copied as links into
# the next 50 directories; then another copy, as a file system allows only
# so many links to one inode (65,000 on ext4).
proto=$DIR/.proto
for ((d = 0; d < dirs; d++)); do
  if ((d % 50 == 0)); then
    rm -rf "$proto"
    mkdir -p "$proto"
    cp "$DIR/tiny.mp4" "$proto/.base"
    for ((i = 0; i < 1000; i++)); do ln "$proto/.base" "$proto/$(printf %04d $i).mp4"; done
    rm "$proto/.base"
  fi
  cp -al "$proto" "$TREE/$(printf d%04d $d)"
done
rm -rf "$proto"
# Past ENTRIES in the last directory.
last=$((ENTRIES - (dirs - 1) * 1000))
for ((i = last; i < 1000; i++)); do rm -f "$TREE/$(printf d%04d $((dirs - 1)))/$(printf %04d $i).mp4"; done
# The 1% of files of their own: the first entries of the walk.
: >"$DIR/touch.list"
n=0
for ((d = 0; d < dirs && n < copies; d++)); do
  for ((i = 0; i < 1000 && n < copies; i++, n++)); do
    f=$TREE/$(printf d%04d $d)/$(printf %04d $i).mp4
    rm -f "$f"
    cp "$DIR/tiny.mp4" "$f"
    printf '%s\0' "$f" >>"$DIR/touch.list"
  done
done
echo "$ENTRIES" >"$DIR/tree.entries"
