/*
 * Turns one fixed table of styles into template records and fills a prompt template for one
 * folder. The two entry points meet in the prompt text: each built-in is given a prompt beginning
 * with the {{subject}} placeholder, which rendering later replaces. No state is kept between
 * calls, so the caller supplies the time stamp, and a change to the table shows in the next
 * listing.
 */
#include "backend/icon_workbench/templates/builtin_templates.h"

#include <nlohmann/json.hpp>

#include "backend/icon_workbench/prompts/icon_prompts.h"
#include "backend/shared/core/text.h"

namespace quorvane::icon {
namespace {

// One table row of pointers to string literals, which live for the whole program. The style is
// only the tail of the prompt; builtin_templates puts the subject placeholder in front of it.
struct Builtin {
  const char* id;
  const char* name;
  const char* description;
  const char* style;
};

// Row order is listing order. The id does double duty as template_id and as the base name of the
// cover image, so renaming one also changes the image path.
constexpr Builtin kBuiltins[] = {
    {"3d_clay", "3D 黏土", "柔和的粉彩颜色与圆润的黏土质感，营造出可爱有趣的视觉氛围。",
     "cute 3D claymorphism style, soft pastel colors, rounded edges, plasticine texture, studio lighting, playful vibe"},
    {"glassmorphism", "毛玻璃风格", "磨砂玻璃质感与半透明层次，底层透出绚丽渐变，极具现代 UI 质感。",
     "glassmorphism style, frosted glass texture, translucent layers, soft blur, vibrant gradients underneath, modern UI "
     "design"},
    {"cyberpunk", "赛博朋克", "发光霓虹线条与深色背景，青色和洋红配色，带来强烈的未来科幻感。",
     "cyberpunk style, glowing neon lines, futuristic vibes, cyan and magenta color palette, high contrast"},
    {"low_poly", "低多边形", "几何切面与锐利边缘组合，极简且富有立体感的扁平鲜艳色彩。",
     "low poly style, geometric facets, sharp edges, minimalist, faceted 3D art, vibrant flat colors"},
    {"paper_cut", "剪纸艺术", "层叠纸张质感与深邃阴影，精致的立体手工艺表现，层次感极强。",
     "paper cutout art style, layered paper texture, deep shadows, craft paper aesthetic, subtle gradients, "
     "dimensional look"},
    {"pixel_art", "复古像素", "8-bit 经典复古游戏美学，清晰的锐利像素边缘，充满怀旧气息。",
     "pixel art style, 8-bit retro game aesthetic, sharp pixels, vibrant palette, nostalgic"},
    {"watercolor", "水彩手绘", "柔和边缘与艺术性的水墨喷溅感，适合清新文艺类的目录呈现。",
     "watercolor painting style, soft edges, artistic splashes, hand-painted texture"},
    {"minimalist_line", "极简线稿", "纯细线描绘，抽象、干净且优雅，毫不繁复。",
     "minimalist line art, continuous black line drawing, abstract, clean, elegant"},
    {"ukiyo_e", "浮世绘画", "传统日本木版画风格，粗犷的黑色轮廓与扁平透视，纸张纹理感十足。",
     "Ukiyo-e style, traditional Japanese woodblock print, bold outlines, flat perspective, textured paper"},
    {"vaporwave", "蒸汽波艺术", "80年代复古美学，故障艺术效果与古典元素，粉蓝渐变营造迷幻感。",
     "vaporwave aesthetic, retro 80s style, glitched effects, pink and blue gradients"},
    {"industrial_metal", "工业重金属", "拉丝钢纹理与金属反射光泽，布满螺栓与铆钉，重型机械视觉冲击。",
     "industrial metal style, brushed steel texture, metallic reflections, bolts and rivets, heavy machinery look"},
    {"pop_art", "波普艺术", "流行漫画美学，半色调网点与粗黑轮廓，对比强烈的明艳原色。",
     "Pop Art style, comic book aesthetic, halftones, bold black outlines, vibrant primary colors"},
    {"neon_origami", "霓虹折纸", "发光的折纸结构，结合几何折线与霓虹渐变光效，带来立体几何美感。",
     "glowing neon origami style, geometric folded paper art, vibrant neon ambient lighting, translucent light-up "
     "edges, paper folds and creases, minimalist 3D rendering"},
    {"chalkboard_sketch", "黑板手绘", "复古黑板质感上的白粉笔手绘线条，带有微弱擦拭痕迹与粉笔颗粒感。",
     "chalkboard sketch style, hand-drawn white chalk lines, realistic blackboard texture, dusty chalk powder "
     "details, vintage classroom aesthetic"},
    {"wooden_craft", "木雕风格", "细腻的手工木雕凹凸质感，配合深色胡桃木纹，带来古典温暖的手工感。",
     "wooden craft style, organic wood grain texture, polished walnut finish, finely carved details, warm "
     "hand-crafted aesthetic, soft shadow"},
    {"vintage_parchment", "古朴羊皮纸", "斑驳微黄的羊皮纸纹路，辅以细致的手绘排线与棕褐色钢笔墨迹。",
     "vintage parchment style, aged sepia paper texture, realistic ink sketch drawings, fine hatching lines, classic "
     "antique look"},
};

// The search resumes after the inserted text, so a replacement that itself contains the
// placeholder is not expanded again and the loop ends. The placeholder must not be empty, because
// an empty string matches at every position.
void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
    text.replace(pos, from.size(), to);
}

}  // namespace

std::vector<IconTemplate> builtin_templates(const std::string& now) {
  std::vector<IconTemplate> out;
  for (const Builtin& b : kBuiltins) {
    IconTemplate t;
    t.template_id = b.id;
    t.name = b.name;
    t.description = b.description;
    // For pixel_art this gives "{{subject}}, pixel art style, 8-bit retro game aesthetic, ...",
    // with the cover at "/template-covers/pixel_art.webp".
    t.prompt_template = std::string("{{subject}}, ") + b.style;
    t.cover_image = Json(std::string("/template-covers/") + b.id + ".webp");
    t.is_builtin = true;
    t.created_at = now;
    t.updated_at = now;
    out.push_back(std::move(t));
  }
  return out;
}

std::string render_prompt_template(const std::string& prompt_template, const std::string& folder_name,
                                   const std::string& category, const std::string& subject) {
  const std::string name = trim(folder_name);
  std::string subject_value = trim(subject);
  // The trimmed folder name stands in for a blank subject, and the fixed fallback is used only
  // when both are blank, so the prompt has a subject to draw.
  if (subject_value.empty()) subject_value = name;
  if (subject_value.empty()) subject_value = DEFAULT_FALLBACK_SUBJECT;
  std::string text = trim(prompt_template);
  if (text.empty()) return compose_icon_prompt(subject_value);
  const std::string cat = trim(category);
  // With the template "{{subject}} in {{category}},", folder " Music " and blank subject and
  // category, the passes give "Music in General,". The comma is then dropped, because the
  // constraints bring their own ", " separator.
  replace_all(text, "{{folder_name}}", name.empty() ? "Folder" : name);
  replace_all(text, "{{category}}", cat.empty() ? "General" : cat);
  replace_all(text, "{{subject}}", subject_value);
  text = trim(text);
  while (!text.empty() && text.back() == ',') text.pop_back();
  // The test is an exact substring match anywhere in the text, so a template that already quotes
  // the constraints word for word does not get them twice.
  if (text.find(ICON_CONSTRAINTS) == std::string::npos) text += std::string(", ") + ICON_CONSTRAINTS;
  return text;
}

}  // namespace quorvane::icon
