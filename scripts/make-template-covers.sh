#!/usr/bin/env bash
# Draws the cover pictures of the 16 built-in icon style templates (a folder
# in each style, 512 x 512 WebP) into frontend/public/template-covers, from
# where the page build copies them into the embedded assets. The output is
# committed; run this again only to change a cover. Needs ImageMagick.
set -euo pipefail
out="${1:-$(dirname "$0")/../frontend/public/template-covers}"
mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
S=512
FOLDER="path 'M 104,150 L 206,150 Q 218,150 226,160 L 244,182 L 408,182 Q 432,182 432,206 L 432,372 Q 432,396 408,396 L 104,396 Q 80,396 80,372 L 80,174 Q 80,150 104,150 Z'"
FRONT="path 'M 80,222 Q 80,206 96,206 L 416,206 Q 432,206 432,222 L 432,372 Q 432,396 408,396 L 104,396 Q 80,396 80,372 Z'"
im() { convert "$@"; }
webp() { im "$1" -resize ${S}x${S}! -quality 86 -define webp:method=6 "$out/$2.webp"; }

# 3D clay: pastel gradient, a soft rounded folder with shadow and highlight.
im -size ${S}x${S} gradient:'#ffd6e0'-'#ffe9c7' \
  \( -size ${S}x${S} xc:none -fill '#00000055' -draw "translate 10,18 $FOLDER" -blur 0x16 \) -composite \
  \( -size ${S}x${S} xc:none -fill '#8ec5ff' -draw "$FOLDER" -fill '#a9d4ff' -draw "$FRONT" \) -composite \
  \( -size ${S}x${S} xc:none -fill '#ffffff66' -draw "roundrectangle 110,222 300,250 14,14" -blur 0x4 \) -composite \
  "$tmp/3d_clay.png"; webp "$tmp/3d_clay.png" 3d_clay

# Glassmorphism: bright blobs under a frosted, translucent folder.
im -size ${S}x${S} xc:'#1b1f4b' \
  -fill '#ff4fd8' -draw "circle 150,170 150,40" -fill '#2fd6ff' -draw "circle 380,340 380,200" \
  -fill '#7c5cff' -draw "circle 360,120 360,60" -blur 0x40 "$tmp/glass-bg.png"
im "$tmp/glass-bg.png" \( +clone -blur 0x18 \( -size ${S}x${S} xc:black -fill white -draw "$FOLDER" \) \
  -alpha off -compose CopyOpacity -composite \) -compose over -composite \
  \( -size ${S}x${S} xc:none -fill '#ffffff30' -stroke '#ffffffaa' -strokewidth 3 -draw "$FOLDER" -draw "$FRONT" \) \
  -compose over -composite "$tmp/glassmorphism.png"; webp "$tmp/glassmorphism.png" glassmorphism

# Cyberpunk: dark grid, glowing cyan and magenta outlines.
grid=()
for ((i = 0; i <= S; i += 32)); do grid+=(-draw "line $i,0 $i,$S" -draw "line 0,$i $S,$i"); done
im -size ${S}x${S} xc:'#07061a' -stroke '#2a1850' -strokewidth 1 "${grid[@]}" "$tmp/cyber-bg.png"
im -size ${S}x${S} xc:none -fill none -stroke '#00f0ff' -strokewidth 6 -draw "$FOLDER" \
  -stroke '#ff2bd6' -strokewidth 6 -draw "$FRONT" "$tmp/cyber-lines.png"
im "$tmp/cyber-bg.png" \( "$tmp/cyber-lines.png" -blur 0x12 \) -composite \( "$tmp/cyber-lines.png" -blur 0x4 \) -composite \
  "$tmp/cyber-lines.png" -composite "$tmp/cyberpunk.png"; webp "$tmp/cyberpunk.png" cyberpunk

# Low poly: a field of flat facets, the folder cut from lighter ones.
facets() {
  local seed=$1 c1=$2 c2=$3 args=() n=8 step=$((S / 8))
  RANDOM=$seed
  for ((y = 0; y < n; y++)); do for ((x = 0; x < n; x++)); do
    local x0=$((x * step)) y0=$((y * step)) x1=$(((x + 1) * step)) y1=$(((y + 1) * step))
    local j=$((RANDOM % 20 - 10))
    args+=(-fill "$( ((RANDOM % 2)) && echo "$c1" || echo "$c2")" -draw "polygon $x0,$y0 $x1,$((y0 + j)) $x0,$y1")
    args+=(-fill "$( ((RANDOM % 2)) && echo "$c2" || echo "$c1")" -draw "polygon $x1,$((y0 + j)) $x1,$y1 $x0,$y1")
  done; done
  im -size ${S}x${S} xc:"$c1" "${args[@]}" "$4"
}
facets 7 '#1d3557' '#274b7a' "$tmp/lp-bg.png"
facets 11 '#f4a261' '#e9c46a' "$tmp/lp-fg.png"
im "$tmp/lp-bg.png" \( "$tmp/lp-fg.png" \( -size ${S}x${S} xc:black -fill white -draw "$FOLDER" \) -alpha off \
  -compose CopyOpacity -composite \) -compose over -composite "$tmp/low_poly.png"; webp "$tmp/low_poly.png" low_poly

# Paper cut: stacked paper layers with deep shadows.
im -size ${S}x${S} xc:'#fdf0d5' \
  \( -size ${S}x${S} xc:none -fill '#00000066' -draw "translate 0,10 path 'M 0,330 Q 128,280 256,330 T 512,330 L 512,512 L 0,512 Z'" -blur 0x10 \) -composite \
  -fill '#c1121f' -draw "path 'M 0,330 Q 128,280 256,330 T 512,330 L 512,512 L 0,512 Z'" \
  \( -size ${S}x${S} xc:none -fill '#00000066' -draw "translate 8,14 $FOLDER" -blur 0x12 \) -composite \
  -fill '#669bbc' -draw "$FOLDER" \
  \( -size ${S}x${S} xc:none -fill '#00000055' -draw "translate 0,10 $FRONT" -blur 0x8 \) -composite \
  -fill '#003049' -draw "$FRONT" -attenuate 0.15 +noise Uniform "$tmp/paper_cut.png"; webp "$tmp/paper_cut.png" paper_cut

# Pixel art: drawn on a 32 x 32 grid, enlarged without smoothing.
im -size 32x32 xc:'#2b2d42' -fill '#ffd166' -draw "rectangle 5,9 13,11" -draw "rectangle 5,11 26,25" \
  -fill '#ef8354' -draw "rectangle 5,14 26,25" -fill '#fff3b0' -draw "rectangle 7,16 14,17" \
  -fill '#06d6a0' -draw "point 3,3" -draw "point 28,5" -draw "point 26,29" -draw "point 2,27" \
  -filter point -resize ${S}x${S} "$tmp/pixel_art.png"; webp "$tmp/pixel_art.png" pixel_art

# Watercolour: soft washes bleeding into paper, the folder in washed blue.
wash() { im -size ${S}x${S} -seed "$1" plasma:fractal -blur 0x"$2" -colorspace gray -auto-level +level-colors "$3","$4" "$5"; }
wash 3 10 '#f3c4d3' '#fdf6ec' "$tmp/wc-bg.png"
wash 5 4 '#2f6fb0' '#a6d8f0' "$tmp/wc-wash.png"
im "$tmp/wc-wash.png" \( -size ${S}x${S} xc:black -fill white -draw "$FOLDER" -spread 6 -blur 0x6 \) \
  -alpha off -compose CopyOpacity -composite "$tmp/wc-fg.png"
im "$tmp/wc-bg.png" "$tmp/wc-fg.png" -compose multiply -composite -attenuate 0.15 +noise Gaussian "$tmp/watercolor.png"
webp "$tmp/watercolor.png" watercolor

# Minimalist line: one thin black outline on white.
im -size ${S}x${S} xc:white -fill none -stroke black -strokewidth 5 -draw "$FOLDER" -draw "line 80,206 432,206" \
  -draw "line 300,300 380,300" "$tmp/minimalist_line.png"; webp "$tmp/minimalist_line.png" minimalist_line

# Ukiyo-e: textured paper, indigo wave crests, a bold outlined folder.
im -size ${S}x${S} xc:'#efe1c6' -attenuate 0.3 +noise Multiplicative \
  -fill '#1d3a6e' -draw "path 'M 0,420 Q 90,340 170,400 Q 240,300 330,390 Q 420,320 512,380 L 512,512 L 0,512 Z'" \
  -fill '#f7f1e3' -draw "path 'M 150,398 Q 170,380 190,396 Q 175,388 150,398 Z'" \
  -fill '#c0392b' -draw "circle 420,90 420,50" \
  -fill '#e8c07d' -stroke '#111111' -strokewidth 7 -draw "$FOLDER" -fill '#d9a441' -draw "$FRONT" "$tmp/ukiyo_e.png"
webp "$tmp/ukiyo_e.png" ukiyo_e

# Vaporwave: pink-blue sky, striped sun, perspective grid, a chrome folder.
rays=()
for x in -256 -128 0 128 256 384 512 640 768; do rays+=(-draw "line 256,320 $x,512"); done
im -size ${S}x${S} gradient:'#ff71ce'-'#01cdfe' \
  \( -size ${S}x${S} xc:none -fill '#fffb96' -draw "circle 256,200 256,90" \
     -fill none -stroke '#ff71ce' -strokewidth 8 -draw "line 140,220 372,220" -draw "line 146,250 366,250" -draw "line 160,278 352,278" \) -composite \
  -fill '#2d0a4e' -draw "rectangle 0,320 512,512" -stroke '#ff71ce' -strokewidth 2 \
  "${rays[@]}" \
  -draw "line 0,350 512,350" -draw "line 0,390 512,390" -draw "line 0,450 512,450" \
  \( -size ${S}x${S} xc:none -fill '#b967ff' -stroke white -strokewidth 3 -draw "translate 96,130 scale 0.63,0.63 $FOLDER" \) -composite \
  "$tmp/vaporwave.png"; webp "$tmp/vaporwave.png" vaporwave

# Industrial metal: brushed steel plate with rivets.
rivets=()
for p in 104,230 408,230 104,372 408,372 40,40 472,40 40,472 472,472; do
  x=${p%,*} y=${p#*,}
  rivets+=(-fill '#3d405b' -draw "circle $x,$y $((x + 10)),$y" -fill '#d9dde6' -draw "circle $((x - 2)),$((y - 2)) $((x + 3)),$((y - 2))")
done
im -size ${S}x${S} xc:'#8d99ae' -seed 9 -attenuate 1.2 +noise Gaussian -motion-blur 0x30+0 -modulate 100,10 "$tmp/steel.png"
im "$tmp/steel.png" \( -size ${S}x${S} xc:none -fill '#00000080' -draw "translate 6,10 $FOLDER" -blur 0x8 \) -composite \
  \( "$tmp/steel.png" -modulate 125 \( -size ${S}x${S} xc:black -fill white -draw "$FOLDER" \) -alpha off -compose CopyOpacity -composite \) -compose over -composite \
  -fill none -stroke '#2b2d42' -strokewidth 4 -draw "$FOLDER" -draw "line 80,206 432,206" -stroke none \
  "${rivets[@]}" \
  "$tmp/industrial_metal.png"; webp "$tmp/industrial_metal.png" industrial_metal

# Pop art: halftone dots, primary colours, heavy black outline.
im -size ${S}x${S} xc:'#ffde03' "$tmp/pop-bg.png"
im -size 16x16 xc:none -fill '#ff0266' -draw "circle 8,8 8,3" -write mpr:dot +delete \
  "$tmp/pop-bg.png" \( -size ${S}x${S} tile:mpr:dot \) -composite \
  -fill '#0336ff' -stroke black -strokewidth 10 -draw "$FOLDER" -fill '#ffffff' -draw "$FRONT" \
  -fill black -stroke none -pointsize 1 -draw "circle 380,120 380,116" "$tmp/pop_art.png"; webp "$tmp/pop_art.png" pop_art

# Neon origami: folded facets lit from within on a dark ground.
im -size ${S}x${S} xc:'#0b0c1e' \
  -fill '#ff3cac' -draw "polygon 80,206 256,150 256,396 80,396" \
  -fill '#784ba0' -draw "polygon 256,150 432,206 432,396 256,396" \
  -fill '#2b86c5' -draw "polygon 80,206 256,280 432,206 256,150" \
  -fill '#ff8bd5' -draw "polygon 104,150 206,150 244,182 150,190" \
  \( +clone -blur 0x14 \) -compose screen -composite -compose over \
  -fill none -stroke '#ffffffcc' -strokewidth 2 -draw "polygon 80,206 256,150 432,206 432,396 80,396" \
  -draw "line 256,150 256,396" -draw "polyline 80,206 256,280 432,206" "$tmp/neon_origami.png"; webp "$tmp/neon_origami.png" neon_origami

# Chalkboard: dusty green-black board, rough chalk strokes.
im -size ${S}x${S} xc:'#22332b' -seed 4 -attenuate 0.6 +noise Gaussian -blur 0x1 "$tmp/board.png"
im -size ${S}x${S} xc:none -fill none -stroke white -strokewidth 6 -draw "$FOLDER" -draw "line 84,210 428,204" \
  -draw "line 120,250 220,246" -spread 3 "$tmp/chalk.png"
im "$tmp/board.png" \( "$tmp/chalk.png" -channel A -evaluate multiply 0.85 +channel \) -composite \
  \( "$tmp/chalk.png" -blur 0x6 -channel A -evaluate multiply 0.3 +channel \) -composite "$tmp/chalkboard_sketch.png"
webp "$tmp/chalkboard_sketch.png" chalkboard_sketch

# Wooden craft: walnut grain with a carved folder.
im -size ${S}x${S} xc: -seed 2 +noise Random -colorspace gray -virtual-pixel tile -motion-blur 0x60+90 \
  -auto-level -sigmoidal-contrast 4,50% +level-colors '#3b2414','#9a6a3e' "$tmp/wood.png"
im "$tmp/wood.png" \( -size ${S}x${S} xc:black -fill white -draw "$FOLDER" -blur 0x4 -shade 135x35 -auto-level \) \
  -compose overlay -composite \( -size ${S}x${S} xc:none -fill '#00000038' -draw "$FRONT" \) -compose over -composite \
  "$tmp/wooden_craft.png"; webp "$tmp/wooden_craft.png" wooden_craft

# Vintage parchment: aged sepia paper, ink outline with hatching.
wash 8 12 '#c9a66b' '#efe0b9' "$tmp/parch-base.png"
im "$tmp/parch-base.png" -attenuate 0.25 +noise Multiplicative \
  \( -size ${S}x${S} radial-gradient:'#00000000'-'#5a3d1c88' \) -composite "$tmp/parch.png"
hatch=()
for ((i = -400; i < 512; i += 22)); do hatch+=(-draw "line $i,396 $((i + 246)),150"); done
im -size ${S}x${S} xc:none -stroke '#5a3d1caa' -strokewidth 2 "${hatch[@]}" \
  \( -size ${S}x${S} xc:none -fill white -draw "$FRONT" \) -compose DstIn -composite "$tmp/hatch.png"
im "$tmp/parch.png" "$tmp/hatch.png" -compose over -composite -fill none -stroke '#3e2a14' -strokewidth 5 -draw "$FOLDER" \
  -draw "line 80,206 432,206" "$tmp/vintage_parchment.png"; webp "$tmp/vintage_parchment.png" vintage_parchment

ls "$out"
