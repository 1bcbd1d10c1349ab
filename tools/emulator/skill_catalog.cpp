/*
 * Defines the fixed skill catalogue and turns one entry into a downloadable ZIP. Skills() builds
 * every entry once, on first call, through the local skill() helper. It hands out a reference that
 * lives for the rest of the program, so FindSkill can return pointers into it. SkillArchive takes
 * an entry and a version string, writes a SKILL.md with front matter ahead of the entry's
 * instructions, adds the entry's extra files under a folder named after the slug, and leaves the
 * encoding to BuildZip.
 */
#include "emulator/skill_catalog.hpp"

namespace lumora::emulator {
namespace {

// Takes category before description, unlike Skill's field order, so catalogue entries read slug,
// name, category, description. Extra files default to none, and such entries get only SKILL.md in
// their archive.
Skill skill(std::string slug, std::string name, std::string category, std::string description,
            std::vector<std::string> versions, std::int64_t updated_at, std::string instructions,
            std::vector<ZipMember> extra = {}) {
  // Aggregate initialisation follows Skill's declaration order, which puts description before
  // category; reordering the struct's fields would silently put values into the wrong members
  // here.
  return Skill{std::move(slug),     std::move(name), std::move(description),  std::move(category),
               std::move(versions), updated_at,      std::move(instructions), std::move(extra)};
}

// Shipped as scripts/generate.sh with the executable flag set. Under set -eu the first argument is
// required, and the script stops with the usage text when it is missing. The duration falls back
// to 5, and exec replaces the shell with the CLI call.
const char* const kGenerateVideoScript = R"(#!/bin/sh
# Generates a video with the lumora CLI and prints its URL.
# Usage: generate.sh "prompt" [duration]
set -eu
prompt=${1:?usage: generate.sh "prompt" [duration]}
duration=${2:-5}
exec lumora run seedance_2_0 --param prompt="$prompt" --param duration="$duration" --output url
)";

// Shipped as reference/prompts.md without the executable flag. The same entry's instructions point
// readers to it by that path, so renaming the member means changing the instructions too.
const char* const kPromptGuide = R"(# Prompt patterns

Subject, action, setting, camera, light, style: in that order.

- "a red fox trotting through fresh snow, low tracking shot, golden hour, film grain"
- "macro shot of coffee being poured, slow motion, warm backlight"

Keep one action per clip. Name the camera move instead of describing it.
)";

}  // namespace

// Search lists results in this vector's order and pages by index into it, so inserting an entry in
// the middle shifts what already-issued cursors point at.
const std::vector<Skill>& Skills() {
  // A function-local static: built once on the first call with thread-safe initialisation and
  // never changed afterwards, so the services read it without a lock. Each versions list is oldest
  // first and must not be empty, because detail and download take back() as the latest.
  static const std::vector<Skill> skills = {
      skill("lumora-video", "Lumora Video", "media",
            "Generate short videos from text or a first frame with the lumora CLI.",
            {"1.0.0", "1.1.0", "1.2.0"}, 1764000000000,
            "Use this skill when the user asks for a video clip.\n\n"
            "1. Pick a model: `lumora models list --type video`.\n"
            "2. Read its parameters: `lumora models spec <model_id>`.\n"
            "3. Run it: `lumora run <model_id> --param prompt=\"...\" --output url`.\n"
            "4. Give the user the URL that is printed.\n\n"
            "See scripts/generate.sh for a ready-made call and reference/prompts.md for prompt "
            "patterns.\n",
            {{"scripts/generate.sh", kGenerateVideoScript, true},
             {"reference/prompts.md", kPromptGuide, false}}),
      skill("lumora-images", "Lumora Images", "media",
            "Create and edit pictures with gpt-image-2 or the Seedream and Kirin image models.",
            {"1.0.0", "1.0.1"}, 1763500000000,
            "For a quick picture: `lumora images generate --prompt \"...\" --output url`.\n"
            "For editing with reference pictures use `lumora run seedream_4_0` with "
            "`--param image_urls='[\"https://...\"]'`.\n"),
      skill("lumora-audio", "Lumora Audio", "media",
            "Compose short instrumental pieces and soundtracks from a description.", {"0.9.0"},
            1762000000000,
            "Run `lumora run melodia_v1_5 --param prompt=\"...\" --param duration=15 --output "
            "url`. Durations run from 1 to 30 seconds.\n"),
      skill("storyboard", "Storyboard", "media",
            "Turn a script into a shot list with one generated frame per shot.", {"1.0.0"},
            1761000000000,
            "Split the script into shots of one action each. For every shot write a prompt with "
            "subject, action, setting and camera, and generate a frame with `lumora images "
            "generate`. Present the shots as a numbered list with their frame URLs.\n"),
      skill("prompt-polisher", "Prompt Polisher", "media",
            "Rewrite rough ideas into precise prompts for image and video models.",
            {"1.0.0", "2.0.0"}, 1760000000000,
            "Ask for the subject and the intended use, then return a prompt ordered as subject, "
            "action, setting, camera, light, style. Offer one bolder variant.\n"),
      skill("thumbnail-maker", "Thumbnail Maker", "media",
            "Design video thumbnails with bold framing and readable space for a title.", {"1.1.0"},
            1759000000000,
            "Generate at 1536x1024, keep the left third calm for the title, and describe high "
            "contrast lighting in the prompt.\n"),
      skill("code-review", "Code Review", "development",
            "Review a change for correctness, tests and readability before it is merged.",
            {"1.0.0", "1.3.0"}, 1764500000000,
            "Read the whole diff first. Report faults before style. For each finding give the "
            "file, the line and a concrete fix. Say what is good, too.\n"),
      skill("commit-messages", "Commit Messages", "development",
            "Write clear commit messages: a short subject and a body that explains why.", {"1.0.0"},
            1758000000000,
            "Subject under 60 characters in the imperative mood. Body wrapped at 72 columns, "
            "explaining the reason and the effect, not the diff.\n"),
      skill("test-writer", "Test Writer", "development",
            "Add focused unit tests that catch real faults, as tables of cases.",
            {"0.5.0", "1.0.0"}, 1757000000000,
            "Find the behaviour that matters, write one test per behaviour with a table of "
            "cases, and check that each test fails when the code is broken.\n"),
      skill("refactor-safely", "Refactor Safely", "development",
            "Restructure code in small steps that keep the tests green.", {"1.0.0"}, 1756000000000,
            "Make one change at a time, run the tests after each step and commit working "
            "states.\n"),
      skill("api-client-gen", "API Client Generator", "development",
            "Write a typed HTTP client from an endpoint description.", {"1.2.0"}, 1755000000000,
            "List the endpoints, model each request and answer as a record, and map error "
            "bodies to error values.\n"),
      skill("sql-helper", "SQL Helper", "development",
            "Write and explain SQL queries with bound parameters, never string concatenation.",
            {"1.0.0"}, 1754000000000,
            "Always use placeholders for values. Explain the query plan for slow queries.\n"),
      skill("shell-scripting", "Shell Scripting", "development",
            "Write robust POSIX shell scripts with strict error handling.", {"1.0.0", "1.1.0"},
            1753000000000,
            "Start with `set -eu`, quote every expansion and check the tools you call.\n"),
      skill("release-notes", "Release Notes", "writing",
            "Summarise merged changes into release notes grouped by user impact.", {"1.0.0"},
            1752000000000,
            "Group changes as New, Improved, Fixed. Write for users, not for developers.\n"),
      skill("tech-docs", "Technical Docs", "writing",
            "Write how-to guides and reference pages in plain, direct language.", {"2.1.0"},
            1751000000000,
            "Start with what the reader wants to do. One task per page. Show a working "
            "example early.\n"),
      skill("blog-outline", "Blog Outline", "writing",
            "Outline a technical blog post from a topic and an audience.", {"1.0.0"}, 1750000000000,
            "Propose a title, the reader's problem, three to five sections and a closing "
            "takeaway.\n"),
      skill("translation-review", "Translation Review", "writing",
            "Check translated text for meaning, tone and terminology.", {"1.0.0"}, 1749000000000,
            "Compare sentence by sentence. Flag changed meaning first, then tone, then "
            "terminology.\n"),
      skill("csv-explorer", "CSV Explorer", "data",
            "Profile a CSV file: columns, types, gaps and outliers.", {"1.0.0"}, 1748000000000,
            "Report row count, each column's type and missing values, and the extremes of "
            "numeric columns.\n"),
      skill("chart-maker", "Chart Maker", "data",
            "Choose and draw the right chart for a data question.", {"1.0.0", "1.0.2"},
            1747000000000,
            "Match the question to the chart: trend to line, comparison to bar, share to "
            "stacked bar.\n"),
      skill("log-analyzer", "Log Analyzer", "data",
            "Find the first error and its cause in long log files.", {"1.1.0"}, 1746000000000,
            "Search for the first error, read the lines before it and name the cause.\n"),
      skill("docker-compose", "Docker Compose", "devops",
            "Write compose files for local development stacks.", {"1.0.0"}, 1745000000000,
            "One service per process, named volumes for data, health checks for databases.\n"),
      skill("ci-pipeline", "CI Pipeline", "devops",
            "Set up a build-and-test pipeline that runs on every push.", {"1.0.0", "1.1.0"},
            1744000000000,
            "Cache dependencies, run the tests in parallel and fail fast on the first error.\n"),
  };
  return skills;
}

// Linear scan in listing order; with a duplicate slug the first entry wins. The pointer stays
// valid for the program's lifetime because it points into the static vector.
const Skill* FindSkill(const std::string& slug) {
  for (const auto& s : Skills()) {
    if (s.slug == slug) return &s;
  }
  return nullptr;
}

// Does not check that version is in skill.versions; any string given is written into the front
// matter as is, so callers such as download validate it first.
std::expected<std::string, std::string> SkillArchive(const Skill& skill,
                                                     const std::string& version) {
  const std::string root = skill.slug + "/";
  std::vector<ZipMember> members;
  // The top folder goes in first as its own member: a name ending in a slash, no content, not
  // executable.
  members.push_back({root, "", false});
  // Worked example for code-review at 1.3.0: the member is code-review/SKILL.md. It holds ---,
  // name: code-review, the description line, version: 1.3.0 and ---, then a blank line, the
  // heading # Code Review, another blank line and the stored instructions.
  members.push_back({root + "SKILL.md",
                     "---\nname: " + skill.slug + "\ndescription: " + skill.description +
                         "\nversion: " + version + "\n---\n\n# " + skill.display_name + "\n\n" +
                         skill.instructions,
                     false});
  // Extra files keep their own content and executable flag and only gain the folder prefix, so
  // scripts/generate.sh lands at <slug>/scripts/generate.sh, after SKILL.md.
  for (const ZipMember& extra : skill.extra_files) {
    members.push_back({root + extra.name, extra.content, extra.executable});
  }
  // Any error BuildZip reports comes back unchanged as the unexpected value; download turns it
  // into a 500 answer.
  return BuildZip(members);
}

}  // namespace lumora::emulator
