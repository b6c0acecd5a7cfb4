// Keeps the interface library non-empty while its screens are added folder by folder.
namespace quorvan::ui {
int uiAnchor()
{
    return 0;
}
} // namespace quorvan::ui
